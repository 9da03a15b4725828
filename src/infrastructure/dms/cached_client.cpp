/*
 * Resolves the channel map from the nearest source that has it and copies a result back to the
 * nearer ones, so later calls and later starts agree on it. GetChannels returns the in-memory map
 * if set, otherwise tries useChannelsFile once, then the wrapped client. A map from the file must
 * have a primary channel to be used, while a fetched one is taken as it comes. Trouble with the
 * file is logged and passed over; a failed fetch is what the caller sees as an error.
 */
#include "src/infrastructure/dms/cached_client.h"

#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include "lib/httplib/network/json_decode.h"
#include "lib/platform/files/files.h"
#include "lib/platform/format/format.h"
#include "lib/platform/gojson/gojson.h"
#include "src/logger/logger.h"

namespace vexo::dms {

CachedClient::CachedClient(std::shared_ptr<Client> client, std::string path)
    : dms_(std::move(client)), path_(std::move(path)) {}

std::unique_ptr<CachedClient> NewCachedClient(std::shared_ptr<Client> client, std::string path) {
  return std::make_unique<CachedClient>(std::move(client), std::move(path));
}

errors::Result<K3KChannels> CachedClient::readChannelsFile() const {
  auto text = files::ReadFile(path_);
  if (!text) return errors::Fail(Errorf("failed to open channels file %s: %w", path_, text.error()));
  auto j = network::DecodeJSON(*text);
  // A parse failure and a wrongly shaped map end up in one Result, so both get the same message
  // with the file's path.
  errors::Result<K3KChannels> c =
      j ? K3KChannelsFromJSON(*j) : errors::Result<K3KChannels>(errors::Fail(j.error()));
  if (!c) return errors::Fail(Errorf("failed to decode channels file %s: %w", path_, c.error()));
  return c;
}

errors::Result<void> CachedClient::writeChannelsFile(const K3KChannels& c) const {
  if (auto r = files::MkdirAll(files::ParentDir(path_), files::kDefaultDirMode); !r) {
    return errors::Fail(Errorf("failed to create directory: %w", r.error()));
  }
  std::string text;
  try {
    // An exception while the text is built becomes an ordinary failure, which both callers log
    // before going on with the map they hold.
    text = gojson::Marshal(ToJSON(c)) + "\n";
  } catch (const std::exception& e) {
    return errors::Fail(Errorf("error writing to channels file: %w", errors::Error::New(e.what())));
  }
  // Written whole: a crash leaves the old map or the new one, never a torn file.
  if (auto r = files::WriteFileAtomic(path_, text, files::kDefaultFileMode); !r) {
    return errors::Fail(Errorf("failed to write channels file %s: %w", path_, r.error()));
  }
  return errors::Ok();
}

// The channels file's map, when it has a primary channel (metadata ids filled
// in and written back); nothing otherwise, with the warning that says why.
std::optional<K3KChannels> CachedClient::useChannelsFile() {
  auto fromFile = readChannelsFile();
  if (fromFile) {
    auto primary = fromFile->PrimaryChannel();
    if (primary) {
      logger::Debug("using cached channels from file", {logger::String("channel", *primary)});
      // The new ids are written back so that the next start reads the same ones. If that write
      // fails, this process still keeps them in memory.
      if (fromFile->EnsureMetadataChannelIDs()) {
        logger::Info("generated missing metadata channel ids for cached channels");
        if (auto w = writeChannelsFile(*fromFile); !w) {
          logger::Warn("failed to persist metadata channel ids to file", {logger::Err(w.error())});
        }
      }
      cachedChannels_ = *fromFile;
      return *fromFile;
    }
    logger::Warn("cached channel is invalid", {logger::Err(primary.error())});
  } else {
    logger::Warn("failed to read channels from file, fetching from DMS", {logger::Err(fromFile.error())});
  }
  return std::nullopt;
}

errors::Result<K3KChannels> CachedClient::GetChannels(const context::Context& ctx, const utils::RetryConfig& cfg) {
  if (cachedChannels_) {
    logger::Debug("using in-memory cached channels");
    return *cachedChannels_;
  }

  if (!fileRead_) {
    // Set before the attempt, so an unusable file also counts as read.
    fileRead_ = true;
    if (auto fromFile = useChannelsFile()) return *fromFile;
  }

  auto fetched = dms_->GetChannels(ctx, cfg);
  // Nothing is cached here, so the next call fetches again.
  if (!fetched) return errors::Fail(fetched.error());
  // Ids are filled in before the map is copied, so memory, file and caller get the same UUIDs.
  fetched->EnsureMetadataChannelIDs();
  cachedChannels_ = *fetched;
  if (auto w = writeChannelsFile(*fetched); !w) {
    logger::Warn("failed to write channels to file", {logger::Err(w.error())});
  }
  return fetched;
}

}  // namespace vexo::dms
