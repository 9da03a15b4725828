/*
 * Builds the tables that map each capability key to the provider that reads and writes it. Plain
 * camera parameters share one provider class and differ in parameter name, builder function and
 * flags, while settings that need other requests have classes of their own. Each call makes new
 * provider objects, and some of them keep what they learn in a read for a later write. A caller
 * must therefore hold on to one table across reads and writes.
 */
#include "src/models/axis_capabilities/providers.h"

#include "lib/platform/format/format.h"
#include "src/models/axis_capabilities/device_link.h"
#include "src/models/axis_capabilities/image_providers.h"
#include "src/models/axis_capabilities/optics.h"
#include "src/models/axis_capabilities/param_provider.h"
#include "src/models/axis_capabilities/shutter_gain.h"

namespace vexo::axis_capabilities {

namespace {

using Flags = ParamCGICapabilityProvider::Flags;

// Name and builder are taken by value and moved on, so a call can pass a temporary string and a
// plain function name.
std::shared_ptr<Provider> Param(std::string name, createCapabilityFunc f, Flags flags) {
  return std::make_shared<ParamCGICapabilityProvider>(std::move(name), std::move(f), flags);
}

}  // namespace

ProviderMap getDeviceCapabilityProviders(bool httpsSupport, std::shared_ptr<WebServerProbes> probes) {
  // Read-only entries leave the other flags false: a write is refused, so nothing would follow it.
  const Flags ro{.readOnly = true};
  // Retention is the one parameter here that can be written. It is read back after a write, and
  // its allowed values are a range of integers.
  return {
      {"device_firmware_version", Param("root.Properties.Firmware.Version", stringValueFromParams, ro)},
      {"device_local_ip", Param("root.Network.eth0.IPAddress", stringValueFromParams, ro)},
      {"device_mac_address", Param("root.Network.eth0.MACAddress", stringValueFromParams, ro)},
      {"device_model", Param("root.Brand.ProdFullName", stringValueFromParams, ro)},
      {"device_number_of_image_sources", Param("root.ImageSource.NbrOfSources", stringValueFromParams, ro)},
      {"device_recording_retention",
       Param("root.Storage.S0.CleanupMaxAge", intRangeFromParams, Flags{.verifyAfterWrite = true})},
      {"device_link_template", std::make_shared<DeviceLinkTemplateProvider>(httpsSupport, std::move(probes))},
  };
}

// The index goes into every parameter name and into each provider with its own class, so a table
// serves one image source only. Use a separate call for each channel.
ProviderMap getChannelCapabilityProviders(int64_t index, bool opticsAvailable) {
  // Puts the index in place of %d: with index 1, the brightness pattern becomes
  // "root.ImageSource.I1.Sensor.Brightness". The index is captured by value.
  auto name = [index](const char* f) { return Sprintf(f, index); };
  const Flags v{.verifyAfterWrite = true};
  // The builder must suit the parameter's type in the camera's definition, since it decides how
  // allowed values are read. Enumerations with useLut are written through the learned table;
  // wide_dynamic_range goes without, so its values are sent as given. Mirroring and overlays also
  // ask for recordings and stream to be restarted after a write. For overlays, a parameter
  // provider is wrapped in another provider that also gets the stream lookup and the index.
  ProviderMap m = {
      {"brightness", Param(name("root.ImageSource.I%d.Sensor.Brightness"), intRangeFromParams, v)},
      {"contrast", Param(name("root.ImageSource.I%d.Sensor.Contrast"), intRangeFromParams, v)},
      {"saturation", Param(name("root.ImageSource.I%d.Sensor.ColorLevel"), intRangeFromParams, v)},
      {"sharpness", Param(name("root.ImageSource.I%d.Sensor.Sharpness"), intRangeFromParams, v)},
      {"white_balance", Param(name("root.ImageSource.I%d.Sensor.WhiteBalance"), stringListFromEnumParams,
                              Flags{.verifyAfterWrite = true, .useLut = true})},
      {"wide_dynamic_range", Param(name("root.ImageSource.I%d.Sensor.WDR"), stringListFromEnumParams, v)},
      {"flip_horizontal",
       Param(name("root.Image.I%d.Appearance.MirrorEnabled"), stringListFromBoolParams,
             Flags{.restartRecordingsAfterWrite = true, .restartStreamAfterWrite = true, .verifyAfterWrite = true})},
      {"overlays",
       std::make_shared<ChannelOverlayCapabilityProvider>(
           std::make_shared<ParamCGICapabilityProvider>(
               name("root.Image.I%d.Appearance.Overlays"), stringListFromEnumParams,
               Flags{.restartRecordingsAfterWrite = true,
                     .restartStreamAfterWrite = true,
                     .verifyAfterWrite = true,
                     .useLut = true}),
           overlayStreamLookup(), index)},
      {"recording_compression", std::make_shared<ChannelRecordingCompressionCapabilityProvider>(index)},
      {"recording_fps", std::make_shared<ChannelRecordingFPSCapabilityProvider>(index)},
      {"recording_resolution", std::make_shared<ChannelRecordingResolutionCapabilityProvider>(index)},
      {"recording_zipstream_strength", std::make_shared<ChannelRecordingZipStreamStrengthCapabilityProvider>(index)},
      {"rotation", std::make_shared<ChannelRotationCapabilityProvider>(index)},
      {"max_gain", std::make_shared<ChannelMaxGainCapabilityProvider>(index)},
      {"max_shutter", std::make_shared<ChannelMaxShutterCapabilityProvider>(index)},
  };
  // Without optics these keys are absent rather than mapped to null, so look them up with find()
  // unless optics are known to be available.
  if (opticsAvailable) {
    m["focus_position"] = std::make_shared<ChannelFocusPositionCapabilityProvider>(index);
    m["ir_cut_filter"] = std::make_shared<ChannelIRCutFilterCapabilityProvider>(index);
    m["magnification"] = std::make_shared<ChannelMagnificationCapabilityProvider>(index);
    m["trigger_autofocus"] = std::make_shared<ChannelTriggerAutofocusCapabilityProvider>(index);
  }
  return m;
}

}  // namespace vexo::axis_capabilities
