// The write side of the capabilities manager. Write holds the cache lock for
// its whole run; the recording restart also takes the application's profile
// lock, always after the cache lock.
#include <map>

#include "lib/platform/format/format.h"
#include "src/infrastructure/config/channel/capabilities_sources.h"
#include "src/logger/logger.h"
#include "src/models/axis_capabilities/manager.h"

namespace vexo::axis_capabilities {

using capabilities::Capability;
using Doc = capabilities::DeviceCapabilityRequest;

namespace {

constexpr int kRecordingAttempts = 20;
// More successful writes than this make the read-back fetch the whole list.
constexpr int kWholeListAfter = 7;

errors::Error ListError(const char* prefix, const std::vector<std::string>& list) {
  return Errorf(prefix, list);
}

// The document with the entries of a channel id given more than once merged into
// its first entry, a setting given again taking the later value: each channel is
// resolved, written and checked once, however often the document repeats it.
Doc MergeRepeatedChannels(const Doc& in) {
  Doc out = in;
  out.Channels.clear();
  std::map<std::string, size_t> at;  // channel id -> its entry in out
  for (const auto& ch : in.Channels) {
    auto [it, first] = at.emplace(ch.ID, out.Channels.size());
    if (first) {
      out.Channels.push_back(ch);
      continue;
    }
    for (const auto& [key, cap] : ch.Capabilities) out.Channels[it->second].Capabilities[key] = cap;
  }
  return out;
}

}  // namespace

errors::Result<Manager::resolvedChannel> Manager::resolveChannelConfig(const capabilities::Channel& ch) {
  auto primary = [this] {
    return opts_.channels->FindFirst([](const channel::ChannelConfig& c) { return c.IsPrimary; });
  };
  if (!ch.ID.empty()) {
    auto [cfg, found] = opts_.channels->GetByDMSChannel(ch.ID);
    if (found) return resolvedChannel{cfg, false};
    logger::Warn("could not find channel config for DMS channel ID, falling back to primary channel",
                 {logger::String("channelID", ch.ID)});
    auto [p, ok] = primary();
    if (!ok) {
      return errors::Fail(Errorf(
          "could not find channel config for DMS channel ID %s and primary channel configuration not found", ch.ID));
    }
    return resolvedChannel{p, true};
  }
  logger::Warn("channel ID is empty. Falling back to primary channel (legacy behavior).");
  auto [p, ok] = primary();
  if (!ok) return errors::Fail(errors::Error::New("could not find primary channel configuration"));
  return resolvedChannel{p, true};
}

errors::Result<void> Manager::writeDeviceSettingValue(const Context& ctx, const std::string& key,
                                                      const std::string& value) {
  auto p = opts_.deviceProviders.find(key);
  if (p == opts_.deviceProviders.end()) return errors::Fail(Errorf("could not find device capability provider '%s'", key));
  if (!deviceCapabilityCache_ || !deviceCapabilityCache_->count(key)) {
    return errors::Fail(Errorf("could not find device capability '%s'", key));
  }
  if (auto r = p->second->Write(WriteData{ctx, opts_.req, opts_.defaultConfig, opts_.recordingConfigs, opts_.opticsPollPause}, value); !r) {
    return errors::Fail(Errorf("could not write '%s' to '%s': %v", value, key, r.error()));
  }
  (*deviceCapabilityCache_)[key].SetValue = value;
  return errors::Ok();
}

errors::Result<void> Manager::writeChannelSettingValue(const Context& ctx, size_t index, const std::string& key,
                                                       const std::string& value) {
  // A channel the last read did not produce has no table: its settings are
  // refused by name rather than reaching past the list.
  if (index >= channelCapabilityProviders_.size() || !channelCapabilityProviders_[index].count(key)) {
    return errors::Fail(Errorf("could not find channel capability provider '%s'", key));
  }
  if (index >= channelCache_.size() || !channelCache_[index].Capabilities.count(key)) {
    return errors::Fail(Errorf("could not find channel capability '%s'", key));
  }
  auto& provider = channelCapabilityProviders_[index].at(key);
  if (auto r = provider->Write(WriteData{ctx, opts_.req, opts_.defaultConfig, opts_.recordingConfigs, opts_.opticsPollPause}, value); !r) {
    return errors::Fail(Errorf("could not write '%s' to '%s': %v", value, key, r.error()));
  }
  std::string stored = value;
  if (auto* n = dynamic_cast<ValueNormaliser*>(provider.get())) stored = n->NormaliseValue(value);
  channelCache_[index].Capabilities[key].SetValue = stored;
  return errors::Ok();
}

std::pair<std::vector<std::string>, int> Manager::write(const Context& ctx, const Doc& doc) {
  std::vector<std::string> errs;
  int written = 0;
  writtenChannels_.clear();
  // Every setting is looked up before the first write: a document that names a
  // setting or channel the last read did not produce changes nothing, and the
  // camera is written at most once per known setting.
  for (const auto& [key, cap] : doc.Device) {
    if (!opts_.deviceProviders.count(key)) {
      errs.push_back(Sprintf("error changing device setting '%s' to '%s': %v", key, cap.SetValue,
                             Errorf("could not find device capability provider '%s'", key)));
    } else if (!deviceCapabilityCache_ || !deviceCapabilityCache_->count(key)) {
      errs.push_back(Sprintf("error changing device setting '%s' to '%s': %v", key, cap.SetValue,
                             Errorf("could not find device capability '%s'", key)));
    }
  }
  struct Planned {
    size_t index;
    const capabilities::Channel* ch;
    std::string who;
  };
  std::vector<Planned> channels;
  for (const auto& ch : doc.Channels) {
    auto resolved = resolveChannelConfig(ch);
    if (!resolved) {
      errs.push_back(Sprintf("error resolving channel configuration for channel ID '%s': %v", ch.ID, resolved.error()));
      continue;
    }
    int64_t index = channel::indexFromImageSource(resolved->config.OnDeviceID);
    std::string who = resolved->fallback
                          ? Sprintf("channel '%s' (using legacy fallback to primary channel '%s')", ch.ID,
                                    resolved->config.OnDeviceID)
                          : Sprintf("channel '%s'", ch.ID);
    for (const auto& [key, cap] : ch.Capabilities) {
      // An id the camera never gave has no table: its settings are refused by name.
      const size_t j = static_cast<size_t>(index);
      if (index < 0 || j >= channelCapabilityProviders_.size() || !channelCapabilityProviders_[j].count(key)) {
        errs.push_back(Sprintf("error changing %s setting '%s' to '%s': %v", who, key, cap.SetValue,
                               Errorf("could not find channel capability provider '%s'", key)));
      } else if (j >= channelCache_.size() || !channelCache_[j].Capabilities.count(key)) {
        errs.push_back(Sprintf("error changing %s setting '%s' to '%s': %v", who, key, cap.SetValue,
                               Errorf("could not find channel capability '%s'", key)));
      }
    }
    if (index >= 0) channels.push_back({static_cast<size_t>(index), &ch, std::move(who)});
    if (resolved->fallback) break;
  }
  if (!errs.empty()) return {errs, 0};

  for (const auto& [key, cap] : doc.Device) {
    if (auto r = writeDeviceSettingValue(ctx, key, cap.SetValue); !r) {
      errs.push_back(Sprintf("error changing device setting '%s' to '%s': %v", key, cap.SetValue, r.error()));
    } else {
      ++written;
    }
  }
  for (const auto& [index, ch, who] : channels) {
    writtenChannels_.emplace_back(index, ch);
    for (const auto& [key, cap] : ch->Capabilities) {
      if (auto r = writeChannelSettingValue(ctx, index, key, cap.SetValue); !r) {
        errs.push_back(Sprintf("error changing %s setting '%s' to '%s': %v", who, key, cap.SetValue, r.error()));
      } else {
        ++written;
      }
    }
  }
  return {errs, written};
}

bool Manager::restartAfterWrite(const Doc& doc, bool recordings) {
  auto asks = [recordings](Provider& p) {
    return recordings ? p.RestartRecordingsAfterWrite() : p.RestartStreamAfterWrite();
  };
  for (const auto& [key, cap] : doc.Device) {
    auto p = opts_.deviceProviders.find(key);
    if (p != opts_.deviceProviders.end() && asks(*p->second)) return true;
  }
  for (const auto& [index, ch] : writtenChannels_) {
    if (index >= channelCapabilityProviders_.size()) continue;
    for (const auto& [key, cap] : ch->Capabilities) {
      auto p = channelCapabilityProviders_[index].find(key);
      if (p != channelCapabilityProviders_[index].end() && asks(*p->second)) return true;
    }
  }
  return false;
}

bool Manager::ensureRecordings(const Context& ctx, const std::vector<std::string>& ids) {
  for (int attempt = 1; attempt <= kRecordingAttempts; ++attempt) {
    auto recs = getRecordings(ctx, ids);
    if (!recs) {
      logger::Warn("unable to get recordings", {logger::Int("retry", attempt), logger::Int("retries", kRecordingAttempts),
                                                logger::Err(recs.error())});
    } else {
      const std::pair<const std::string, recordings::Recording>* notYet = nullptr;
      for (const auto& e : *recs) {
        if (e.second.Status != "recording") {
          notYet = &e;
          break;
        }
      }
      if (!notYet) return true;
      logger::Debug("channel recordings status",
                    {logger::String("channel", notYet->first), logger::String("status", notYet->second.Status),
                     logger::Int("retry", attempt), logger::Int("retries", kRecordingAttempts)});
    }
    if (ctx.WaitFor(opts_.recordingPollPause)) break;
  }
  logger::Error("timed out waiting for recordings to start", {logger::Int("retries", kRecordingAttempts)});
  return false;
}

errors::Result<void> Manager::restartRecordings(const Context& ctx, const std::vector<std::string>& ids) {
  if (ids.empty()) return errors::Ok();
  std::unique_lock<std::mutex> profile;
  if (opts_.profileLock) profile = std::unique_lock<std::mutex>(*opts_.profileLock);
  for (const auto& id : ids) {
    auto [rc, found] = RecordingConfigOf(opts_.recordingConfigs.get(), id);
    if (!found) {
      return errors::Fail(
          Errorf("channel %s have no recordings configuration in this device. Fail to restart recording", id));
    }
    if (rc.RecordingRuleID.empty()) {
      return errors::Fail(Errorf("unable to remove action rule to stop recordings: recording rule ID is not yet known "
                                 "for channel %s (device checker may not have run yet)",
                                 id));
    }
    if (!opts_.removeActionRule || !opts_.addActionRule) {
      return errors::Fail(errors::Error::New("unable to remove action rule to stop recordings: no action service"));
    }
    if (auto r = opts_.removeActionRule(ctx, *opts_.req, rc.RecordingRuleID); !r) {
      return errors::Fail(Errorf("unable to remove action rule to stop recordings: %v", r.error()));
    }
    auto added = opts_.addActionRule(ctx, *opts_.req, rc.RecordingRuleName, rc.RecordingRulePrimaryActionID);
    if (!added) return errors::Fail(Errorf("unable to add action rule to restart recordings: %v", added.error()));
    std::string newID = *added;
    opts_.recordingConfigs->UpdateChannel(id, [&newID](channel::RecordingConfig c) {
      c.RecordingRuleID = newID;
      return c;
    });
  }
  if (!opts_.recordings || !ensureRecordings(ctx, ids)) {
    return errors::Fail(errors::Error::New("unable to restart recordings after settings change"));
  }
  return errors::Ok();
}

errors::Result<void> Manager::restartStream(const Context& ctx) {
  if (!opts_.restartLiveStream) opts_.restartLiveStream = VideoManagerLiveStreamRestart(opts_.videoManagerAPI);
  return opts_.restartLiveStream(ctx);
}

std::vector<std::string> Manager::verify(ReadData& rd, const Doc& doc) {
  std::vector<std::string> errs;
  for (const auto& [key, want] : doc.Device) {
    rd.cachedCapability.reset();
    if (deviceCapabilityCache_) {
      auto c = deviceCapabilityCache_->find(key);
      if (c != deviceCapabilityCache_->end()) rd.cachedCapability = c->second;
    }
    auto got = readDeviceCapability(rd, key);
    if (!got) {
      errs.push_back(Sprintf("error reading device setting '%s': %v", key, got.error()));
      continue;
    }
    if (!deviceCapabilityCache_) deviceCapabilityCache_.emplace();
    (*deviceCapabilityCache_)[key] = *got;
    auto p = opts_.deviceProviders.find(key);
    if (p != opts_.deviceProviders.end() && p->second->VerifyAfterWrite() && got->CurrentValue != want.SetValue) {
      errs.push_back(Sprintf("error verifying device setting '%s': expected '%s', actual '%s'", key, want.SetValue,
                             got->CurrentValue));
    }
  }
  channel::StoreDirectory dir(*opts_.channels);
  for (const auto& ch : doc.Channels) {
    auto [id, fallback] = ch.GetImageSourceID(dir);
    auto [cfg, found] = opts_.channels->Get(id);
    int64_t index = found ? channel::indexFromImageSource(cfg.OnDeviceID) : -1;
    if (!found || index < 0) {
      errs.push_back(Sprintf("invalid channel index: %s", id));
      if (fallback) break;
      continue;
    }
    const size_t j = static_cast<size_t>(index);
    for (const auto& [key, want] : ch.Capabilities) {
      rd.cachedCapability.reset();
      if (j < channelCache_.size()) {
        auto c = channelCache_[j].Capabilities.find(key);
        if (c != channelCache_[j].Capabilities.end()) rd.cachedCapability = c->second;
      }
      auto got = readChannelCapability(rd, j, key);
      if (!got) {
        errs.push_back(Sprintf("error reading channel setting '%s': %v", key, got.error()));
        continue;
      }
      if (j < channelCache_.size()) channelCache_[j].Capabilities[key] = *got;
      std::string expected = want.SetValue;
      if (j >= channelCapabilityProviders_.size()) continue;
      const auto& table = channelCapabilityProviders_[j];
      auto p = table.find(key);
      if (p != table.end()) {
        if (auto* n = dynamic_cast<ValueNormaliser*>(p->second.get())) expected = n->NormaliseValue(expected);
        if (p->second->VerifyAfterWrite() && got->CurrentValue != expected) {
          errs.push_back(Sprintf("error verifying channel setting '%s': expected '%s', actual '%s'", key, expected,
                                 got->CurrentValue));
        }
      }
    }
    if (fallback) break;
  }
  return errs;
}

errors::Result<void> Manager::Write(const Context& caller, const Doc& settings) {
  std::lock_guard lk(cacheLock_);
  CallContext call(caller, ctx_);
  const Context& ctx = call.ctx();
  Doc doc = MergeRepeatedChannels(settings);
  auto [errs, written] = write(ctx, doc);
  if (!errs.empty()) return errors::Fail(ListError("error changing settings: %v", errs));
  std::vector<std::string> affected;
  const bool recordings = restartAfterWrite(doc, true);
  if (recordings) {
    channel::StoreDirectory dir(*opts_.channels);
    affected = doc.AffectedChannels(dir);
    if (auto r = restartRecordings(ctx, affected); !r) return errors::Fail(Errorf("error restarting recordings: %w", r.error()));
  }
  if (restartAfterWrite(doc, false)) {
    if (auto r = restartStream(ctx); !r) return errors::Fail(Errorf("error restarting stream: %v", r.error()));
  }
  ReadData rd = newReadData(ctx, recordings, affected, written > kWholeListAfter, false);
  auto verr = verify(rd, doc);
  if (!verr.empty()) return errors::Fail(ListError("error verifying settings: %v", verr));
  storeSnapshotLocked();
  return errors::Ok();
}

}  // namespace vexo::axis_capabilities
