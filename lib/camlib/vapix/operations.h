// The operations of the camera's own HTTP API that the agent calls: method and path
// (relative to the camera requester's base URL), in one place.
#pragma once

#include <string_view>

namespace vexo::vapix {

struct Operation {
  std::string_view Method;
  std::string_view Path;
};

// Device information and first-run settings.
inline constexpr Operation kBasicDeviceInfo{"POST", "axis-cgi/basicdeviceinfo.cgi"};  // JSON
inline constexpr Operation kApplicationsConfig{"GET", "axis-cgi/applications/config.cgi"};  // allow root apps
inline constexpr Operation kFeatureFlag{"POST", "axis-cgi/featureflag.cgi"};  // JSON
inline constexpr Operation kSSH{"POST", "axis-cgi/ssh.cgi"};  // JSON
inline constexpr Operation kFactoryDefault{"GET", "axis-cgi/factorydefault.cgi"};

// Parameters.
inline constexpr Operation kParam{"GET", "axis-cgi/param.cgi"};  // list, listdefinitions, update in the query
inline constexpr Operation kParamUpdate{"POST", "axis-cgi/param.cgi"};  // update in a form body

// Camera accounts.
inline constexpr Operation kPwdGrp{"POST", "axis-cgi/pwdgrp.cgi"};  // form: list, add, update
inline constexpr Operation kPasswordProbe{"GET", "axis-cgi/pwdgrp.cgi"};
inline constexpr Operation kSSHUsersList{"GET", "config/rest/ssh/v1/users"};
inline constexpr Operation kSSHUsersAdd{"POST", "config/rest/ssh/v1/users"};
inline constexpr Operation kSSHUsersUpdate{"PUT", "config/rest/ssh/v1/users"};

// Discovery, network and time.
inline constexpr Operation kAPIDiscovery{"POST", "axis-cgi/apidiscovery.cgi"};  // JSON
inline constexpr Operation kNetworkSettings{"POST", "axis-cgi/network_settings.cgi"};  // JSON
inline constexpr Operation kNTP{"POST", "axis-cgi/ntp.cgi"};  // JSON
inline constexpr Operation kPingTest{"GET", "axis-cgi/pingtest.cgi"};  // ip in the query

// Image, streams and recordings.
inline constexpr Operation kOpticsControl{"POST", "axis-cgi/opticscontrol.cgi"};  // JSON
inline constexpr Operation kShutterGain{"POST", "axis-cgi/shuttergain.cgi"};  // JSON
inline constexpr Operation kZipstreamStrengths{"GET", "axis-cgi/zipstream/liststrengths.cgi"};  // XML
inline constexpr Operation kStreamProfile{"POST", "axis-cgi/streamprofile.cgi"};  // JSON: list, create, update
inline constexpr Operation kStreamStatus{"POST", "axis-cgi/streamstatus.cgi"};  // JSON
inline constexpr Operation kAnalyticsMetadataConfig{"POST", "axis-cgi/analyticsmetadataconfig.cgi"};  // JSON
inline constexpr Operation kRecordList{"GET", "axis-cgi/record/list.cgi"};  // XML

// Events.
inline constexpr Operation kWSSession{"GET", "axis-cgi/wssession.cgi"};  // the event stream's session token

// SD card.
inline constexpr Operation kDisksList{"GET", "axis-cgi/disks/list.cgi"};
inline constexpr Operation kDiskEncryption{"GET", "axis-cgi/disks/properties/enablediskencryption.cgi"};
inline constexpr Operation kDiskMount{"GET", "axis-cgi/disks/mount.cgi"};  // mount and unmount
inline constexpr Operation kDiskFormat{"GET", "axis-cgi/disks/format.cgi"};
inline constexpr Operation kDiskJob{"GET", "axis-cgi/disks/job.cgi"};
inline constexpr Operation kDiskCleanupMaxAge{"GET", "axis-cgi/disks/properties/setcleanupmaxage.cgi"};

// Applications.
inline constexpr Operation kApplicationsList{"GET", "axis-cgi/applications/list.cgi"};
inline constexpr Operation kApplicationsControl{"GET", "axis-cgi/applications/control.cgi"};  // start, stop, remove
inline constexpr Operation kApplicationsUpload{"GET", "axis-cgi/admin/applications/upload.cgi"};  // multipart

// The service-account credentials over D-Bus.
inline constexpr std::string_view kHTTPConfService = "com.axis.HTTPConf1";
inline constexpr std::string_view kGetCredentialsMethod = "GetCredentials";

}  // namespace vexo::vapix
