#pragma once
// A password in memory: one buffer that is overwritten with zeros when it goes, so a
// copy left behind by the connect path or a store job does not linger in freed memory.
// It has no stream or format support on purpose: it never reaches a log or an error.
#include <string.h>

#include <string>
#include <string_view>
#include <utility>

namespace qv {

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string_view text) { set(text); }
  Secret(const Secret& o) { set(o.view()); }
  Secret(Secret&& o) noexcept { swap(o); }
  Secret& operator=(const Secret& o) {
    if (this != &o) set(o.view());
    return *this;
  }
  Secret& operator=(Secret&& o) noexcept {
    if (this != &o) {
      wipe();
      swap(o);
    }
    return *this;
  }
  ~Secret() { wipe(); }

  std::string_view view() const { return data_; }
  const char* c_str() const { return data_.c_str(); }
  size_t size() const { return data_.size(); }
  bool empty() const { return data_.empty(); }

 private:
  void swap(Secret& o) noexcept { data_.swap(o.data_); }
  void set(std::string_view text) {
    wipe();
    // Reserve first so the assignment never reallocates a half-written copy.
    data_.reserve(text.size() + 16);
    data_.assign(text);
  }
  void wipe() {
    if (data_.capacity()) explicit_bzero(data_.data(), data_.capacity());
    data_.clear();
  }
  std::string data_;
};

}  // namespace qv
