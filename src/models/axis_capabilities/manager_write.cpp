// The write side of the capabilities manager. Write holds the cache lock for
// its whole run; the recording restart also takes the application's profile
// lock, always after the cache lock. Every step runs on the caller's context
// (ended also by the manager's), except the recording restart from the moment
// a rule's removal is sent: the removal's answer, adding the rule again and
// waiting for its recording run on the manager's context alone.
#include <map>

#include "lib/platform/format/format.h"
#include "src/logger/logger.h"
#include "src/models/axis_capabilities/manager.h"
#include "src/models/axis_capabilities/warnings.h"

namespace vexo::axis_capabilities {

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

bool WritePlan::RestartRecordings() const {
  for (const auto& s : device) {
    if (s.provider->RestartRecordingsAfterWrite()) return true;
  }
  for (const auto& ch : channels) {
    for (const auto& s : ch.settings) {
      if (s.provider->RestartRecordingsAfterWrite()) return true;
    }
  }
  return false;
}

bool WritePlan::RestartStream() const {
  for (const auto& s : device) {
    if (s.provider->RestartStreamAfterWrite()) return true;
  }
  for (const auto& ch : channels) {
    for (const auto& s : ch.settings) {
      if (s.provider->RestartStreamAfterWrite()) return true;
    }
  }
  return false;
}

std::vector<std::string> WritePlan::OnDeviceIDs() const {
  std::vector<std::string> ids;
  ids.reserve(channels.size());
  for (const auto& ch : channels) ids.push_back(ch.config.OnDeviceID);
  return ids;
}

errors::Result<WritePlan::Channel> Manager::resolveChannelConfig(const capabilities::Channel& ch) {
  auto primary = [this] {
    return opts_.channels->FindFirst([](const channel::ChannelConfig& c) { return c.IsPrimary; });
  };
  auto resolved = [](channel::ChannelConfig cfg, bool fallback) {
    WritePlan::Channel c;
    c.config = std::move(cfg);
    c.fallback = fallback;
    return c;
  };
  if (!ch.ID.empty()) {
    auto [cfg, found] = opts_.channels->GetByDMSChannel(ch.ID);
    if (found) return resolved(cfg, false);
    logger::Warn("could not find channel config for DMS channel ID, falling back to primary channel",
                 {logger::String("channelID", ch.ID)});
    auto [p, ok] = primary();
    if (!ok) {
      return errors::Fail(Errorf(
          "could not find channel config for DMS channel ID %s and primary channel configuration not found", ch.ID));
    }
    return resolved(p, true);
  }
  logger::Warn("channel ID is empty. Falling back to primary channel (legacy behavior).");
  auto [p, ok] = primary();
  if (!ok) return errors::Fail(errors::Error::New("could not find primary channel configuration"));
  return resolved(p, true);
}

WritePlan Manager::planWrite(const Doc& doc, std::vector<std::string>& refusals) {
  // Every setting is looked up before the first write: a document that names a
  // setting or channel the last read did not produce changes nothing, and the
  // camera is written at most once per known setting.
  WritePlan plan;
  for (const auto& [key, cap] : doc.Device) {
    auto p = opts_.deviceProviders.find(key);
    if (p == opts_.deviceProviders.end()) {
      refusals.push_back(Sprintf("error changing device setting '%s' to '%s': %v", key, cap.SetValue,
                                 Errorf("could not find device capability provider '%s'", key)));
    } else if (!deviceCapabilityCache_ || !deviceCapabilityCache_->count(key)) {
      refusals.push_back(Sprintf("error changing device setting '%s' to '%s': %v", key, cap.SetValue,
                                 Errorf("could not find device capability '%s'", key)));
    } else {
      plan.device.push_back({key, cap.SetValue, p->second});
    }
  }
  for (const auto& ch : doc.Channels) {
    auto resolved = resolveChannelConfig(ch);
    if (!resolved) {
      refusals.push_back(
          Sprintf("error resolving channel configuration for channel ID '%s': %v", ch.ID, resolved.error()));
      continue;
    }
    WritePlan::Channel planned = std::move(*resolved);
    planned.index = channel::indexFromImageSource(planned.config.OnDeviceID);
    planned.who = planned.fallback ? Sprintf("channel '%s' (using legacy fallback to primary channel '%s')", ch.ID,
                                             planned.config.OnDeviceID)
                                   : Sprintf("channel '%s'", ch.ID);
    // An id the camera never gave has no table: its settings are refused by name.
    const size_t j = static_cast<size_t>(planned.index);
    const bool hasTable = planned.index >= 0 && j < channelCapabilityProviders_.size();
    for (const auto& [key, cap] : ch.Capabilities) {
      auto p = hasTable ? channelCapabilityProviders_[j].find(key) : ProviderMap::iterator{};
      if (!hasTable || p == channelCapabilityProviders_[j].end()) {
        refusals.push_back(Sprintf("error changing %s setting '%s' to '%s': %v", planned.who, key, cap.SetValue,
                                   Errorf("could not find channel capability provider '%s'", key)));
      } else if (j >= channelCache_.size() || !channelCache_[j].Capabilities.count(key)) {
        refusals.push_back(Sprintf("error changing %s setting '%s' to '%s': %v", planned.who, key, cap.SetValue,
                                   Errorf("could not find channel capability '%s'", key)));
      } else {
        planned.settings.push_back({key, cap.SetValue, p->second});
      }
    }
    const bool fallback = planned.fallback;
    plan.channels.push_back(std::move(planned));
    if (fallback) break;
  }
  return plan;
}

errors::Result<void> Manager::writeDeviceSettingValue(const Context& ctx, const WritePlan::Setting& s) {
  if (auto r = s.provider->Write(
          WriteData{ctx, opts_.req, opts_.defaultConfig, opts_.recordingConfigs, opts_.opticsPollPause}, s.value);
      !r) {
    return errors::Fail(Errorf("could not write '%s' to '%s': %v", s.value, s.key, r.error()));
  }
  (*deviceCapabilityCache_)[s.key].SetValue = s.value;
  return errors::Ok();
}

errors::Result<void> Manager::writeChannelSettingValue(const Context& ctx, size_t index, const WritePlan::Setting& s) {
  if (auto r = s.provider->Write(
          WriteData{ctx, opts_.req, opts_.defaultConfig, opts_.recordingConfigs, opts_.opticsPollPause}, s.value);
      !r) {
    return errors::Fail(Errorf("could not write '%s' to '%s': %v", s.value, s.key, r.error()));
  }
  // Stored as the camera will report it; the provider was given it as written.
  channelCache_[index].Capabilities[s.key].SetValue = s.provider->NormaliseValue(s.value);
  return errors::Ok();
}

std::pair<std::vector<std::string>, int> Manager::write(const Context& ctx, const WritePlan& plan) {
  std::vector<std::string> errs;
  int written = 0;
  for (const auto& s : plan.device) {
    if (auto r = writeDeviceSettingValue(ctx, s); !r) {
      errs.push_back(Sprintf("error changing device setting '%s' to '%s': %v", s.key, s.value, r.error()));
    } else {
      ++written;
    }
  }
  for (const auto& ch : plan.channels) {
    for (const auto& s : ch.settings) {
      // A planned setting has a table and a cached channel at its index.
      if (auto r = writeChannelSettingValue(ctx, static_cast<size_t>(ch.index), s); !r) {
        errs.push_back(Sprintf("error changing %s setting '%s' to '%s': %v", ch.who, s.key, s.value, r.error()));
      } else {
        ++written;
      }
    }
  }
  return {errs, written};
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

errors::Result<void> Manager::restartRecordings(const Context& caller, const std::vector<std::string>& ids) {
  if (ids.empty()) return errors::Ok();
  std::unique_lock<std::mutex> profile;
  if (opts_.profileLock) profile = std::unique_lock<std::mutex>(*opts_.profileLock);
  // Until a removal is sent the caller's end still calls the restart off. Once
  // it is sent the camera may carry it out whatever becomes of its answer, so
  // from then on (the answer, adding the rule again, the other channels, the
  // wait for the recordings) the restart runs to its end on the manager's
  // context, each camera call bounded by the requester's own time-out: a caller
  // that goes never leaves a channel without its recording rule.
  const Context* ctx = &caller;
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
    if (ctx->Done()) return errors::Fail(Errorf("unable to remove action rule to stop recordings: %v", ctx->Err()));
    ctx = &ctx_;
    if (auto r = opts_.removeActionRule(*ctx, *opts_.req, rc.RecordingRuleID); !r) {
      return errors::Fail(Errorf("unable to remove action rule to stop recordings: %v", r.error()));
    }
    auto added = opts_.addActionRule(*ctx, *opts_.req, rc.RecordingRuleName, rc.RecordingRulePrimaryActionID);
    if (!added) return errors::Fail(Errorf("unable to add action rule to restart recordings: %v", added.error()));
    std::string newID = *added;
    opts_.recordingConfigs->UpdateChannel(id, [&newID](channel::RecordingConfig c) {
      c.RecordingRuleID = newID;
      return c;
    });
  }
  if (!opts_.recordings || !ensureRecordings(*ctx, ids)) {
    return errors::Fail(errors::Error::New("unable to restart recordings after settings change"));
  }
  return errors::Ok();
}

errors::Result<void> Manager::restartStream(const Context& ctx) {
  if (!opts_.restartLiveStream) opts_.restartLiveStream = VideoManagerLiveStreamRestart(opts_.videoManagerAPI);
  return opts_.restartLiveStream(ctx);
}

std::vector<std::string> Manager::verify(ReadData& rd, const WritePlan& plan) {
  std::vector<std::string> errs;
  for (const auto& s : plan.device) {
    rd.cachedCapability.reset();
    if (deviceCapabilityCache_) {
      auto c = deviceCapabilityCache_->find(s.key);
      if (c != deviceCapabilityCache_->end()) rd.cachedCapability = c->second;
    }
    auto got = readDeviceCapability(rd, s.key, *s.provider);
    if (!got) {
      errs.push_back(Sprintf("error reading device setting '%s': %v", s.key, got.error()));
      continue;
    }
    if (!deviceCapabilityCache_) deviceCapabilityCache_.emplace();
    (*deviceCapabilityCache_)[s.key] = *got;
    if (s.provider->VerifyAfterWrite() && got->CurrentValue != s.value) {
      errs.push_back(Sprintf("error verifying device setting '%s': expected '%s', actual '%s'", s.key, s.value,
                             got->CurrentValue));
    }
  }
  for (const auto& ch : plan.channels) {
    if (ch.index < 0) {
      errs.push_back(Sprintf("invalid channel index: %s", ch.config.OnDeviceID));
      continue;
    }
    const size_t j = static_cast<size_t>(ch.index);
    for (const auto& s : ch.settings) {
      rd.cachedCapability.reset();
      if (j < channelCache_.size()) {
        auto c = channelCache_[j].Capabilities.find(s.key);
        if (c != channelCache_[j].Capabilities.end()) rd.cachedCapability = c->second;
      }
      auto got = readChannelCapability(rd, j, s.key, *s.provider);
      if (!got) {
        errs.push_back(Sprintf("error reading channel setting '%s': %v", s.key, got.error()));
        continue;
      }
      if (j < channelCache_.size()) channelCache_[j].Capabilities[s.key] = *got;
      const std::string expected = s.provider->NormaliseValue(s.value);
      if (s.provider->VerifyAfterWrite() && got->CurrentValue != expected) {
        errs.push_back(Sprintf("error verifying channel setting '%s': expected '%s', actual '%s'", s.key, expected,
                               got->CurrentValue));
      }
    }
  }
  return errs;
}

capabilities::WriteResult Manager::warningsAfterWrite(const ReadData& rd, const WarningReads& reads) {
  capabilities::WriteResult out;
  if (!opts_.sdTotalSize || !opts_.defaultConfig) return out;
  static const capabilities::CapabilityMap kNoDevice;
  auto w = CalculateCapsWarnings(reads.sdTotalSize, rd.profiles.get(), reads.profilesError,
                                 RecordingProfileUses(opts_.recordingConfigs.get()),
                                 deviceCapabilityCache_ ? *deviceCapabilityCache_ : kNoDevice);
  if (w) {
    out.Warnings = std::move(*w);
  } else {
    out.WarningsError = w.error();
  }
  return out;
}

errors::Result<capabilities::WriteResult> Manager::Write(const Context& caller, const Doc& settings) {
  std::lock_guard lk(cacheLock_);
  CallContext call(caller, ctx_);
  const Context& ctx = call.ctx();
  std::vector<std::string> refusals;
  const WritePlan plan = planWrite(MergeRepeatedChannels(settings), refusals);
  if (!refusals.empty()) return errors::Fail(ListError("error changing settings: %v", refusals));
  auto [errs, written] = write(ctx, plan);
  if (!errs.empty()) return errors::Fail(ListError("error changing settings: %v", errs));
  std::vector<std::string> affected;
  const bool recordings = plan.RestartRecordings();
  if (recordings) {
    affected = plan.OnDeviceIDs();
    if (auto r = restartRecordings(ctx, affected); !r) return errors::Fail(Errorf("error restarting recordings: %w", r.error()));
  }
  if (plan.RestartStream()) {
    if (auto r = restartStream(ctx); !r) return errors::Fail(Errorf("error restarting stream: %v", r.error()));
  }
  WarningReads reads;
  ReadData rd = newReadData(ctx, recordings, affected, written > kWholeListAfter, false, &reads);
  auto verr = verify(rd, plan);
  if (!verr.empty()) return errors::Fail(ListError("error verifying settings: %v", verr));
  storeSnapshotLocked();
  return warningsAfterWrite(rd, reads);
}

}  // namespace vexo::axis_capabilities
