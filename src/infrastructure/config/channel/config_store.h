// A store of per-channel records keyed by the camera's image-source id ("I0",
// "I1", ...), which can also resolve a cloud (DMS) channel id to that key.
// Readers take no lock: each loads one immutable snapshot atomically. Writers
// build a new map and publish it whole; UpdateChannel serialises its
// copy-and-swap under a mutex so concurrent updates are never lost.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace vexo::channel {

template <class T>
class ConfigStore {
 public:
  using Map = std::map<std::string, T>;
  using Mapping = std::map<std::string, std::string>;  // cloud channel id -> on-device id

  constexpr ConfigStore() = default;
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  // The entry under the on-device id; the zero value and false when absent.
  std::pair<T, bool> Get(const std::string& onDeviceID) const {
    auto data = data_.load();
    if (!data) return {T{}, false};
    auto it = data->find(onDeviceID);
    if (it == data->end()) return {T{}, false};
    return {it->second, true};
  }

  // A copy of all entries, or none when the store was never filled.
  std::optional<Map> GetAll() const {
    auto data = data_.load();
    if (!data) return std::nullopt;
    return Map(*data);
  }

  // The entry of the on-device id that the cloud channel id is mapped to; the
  // zero value and false without mapping, without data or without entry.
  std::pair<T, bool> GetByDMSChannel(const std::string& dmsChannelID) const {
    auto mapping = dmsMapping_.load();
    if (!mapping) return {T{}, false};
    auto m = mapping->find(dmsChannelID);
    if (m == mapping->end()) return {T{}, false};
    return Get(m->second);
  }

  // The first entry of one snapshot that meets pred (in no promised order).
  std::pair<T, bool> FindFirst(const std::function<bool(const T&)>& pred) const {
    auto data = data_.load();
    if (!data) return {T{}, false};
    for (const auto& [id, v] : *data) {
      if (pred(v)) return {v, true};
    }
    return {T{}, false};
  }

  // Publishes the map as the entries. Start-up only: an UpdateChannel running at
  // the same moment could be lost.
  void Set(Map m) { data_.store(std::make_shared<const Map>(std::move(m))); }
  // Publishes the cloud mapping.
  void SetDMSMapping(Mapping m) { dmsMapping_.store(std::make_shared<const Mapping>(std::move(m))); }
  void SetDMSMapping(std::shared_ptr<const Mapping> m) { dmsMapping_.store(std::move(m)); }

  // Copy-on-write change of one entry; a missing entry starts from the zero
  // value. fn runs under the store's write lock: keep it short and never call
  // UpdateChannel of the same store from it.
  void UpdateChannel(const std::string& onDeviceID, const std::function<T(T)>& fn) {
    std::lock_guard lock(writeMu_);
    auto current = data_.load();
    auto next = current ? std::make_shared<Map>(*current) : std::make_shared<Map>();
    auto it = next->find(onDeviceID);
    T updated = fn(it != next->end() ? it->second : T{});
    (*next)[onDeviceID] = std::move(updated);
    data_.store(std::shared_ptr<const Map>(std::move(next)));
  }

 private:
  std::atomic<std::shared_ptr<const Map>> data_;
  std::atomic<std::shared_ptr<const Mapping>> dmsMapping_;
  std::mutex writeMu_;
};

}  // namespace vexo::channel
