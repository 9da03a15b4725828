// A caching reader of the channel map: memory first, then the channels file on
// flash, then the DMS, so that a restarted device finds its channels without the
// DMS. The file is read once: a call after one that found no usable file asks
// the DMS alone (nothing but this reader writes the file). Used by one task at a
// time: the start-up task, then (when start-up got no channels) the background
// fetch that start-up leaves behind.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "src/infrastructure/dms/dms.h"

namespace vexo::dms {

class CachedClient {
 public:
  CachedClient(std::shared_ptr<Client> client, std::string path);

  errors::Result<K3KChannels> GetChannels(const context::Context& ctx, const utils::RetryConfig& cfg);

 private:
  errors::Result<K3KChannels> readChannelsFile() const;
  std::optional<K3KChannels> useChannelsFile();
  errors::Result<void> writeChannelsFile(const K3KChannels& c) const;

  std::shared_ptr<Client> dms_;
  std::optional<K3KChannels> cachedChannels_;
  bool fileRead_ = false;
  std::string path_;
};

std::unique_ptr<CachedClient> NewCachedClient(std::shared_ptr<Client> client, std::string path);

}  // namespace vexo::dms
