#pragma once
// The template part of with_store; included by store.hpp only.
#include <exception>
#include <string>

namespace qv {

namespace detail {
// Opens the store into store.db when it is empty; the open's text on failure.
Status open_store(Store& store);
}  // namespace detail

template <class T>
Result<T> with_store(Store& store, const std::function<Result<T>(sqlite3*)>& work) {
  std::lock_guard lock(store.mu);
  if (store.poisoned) return Err{kPoisonedText};
  if (!store.db) {
    auto opened = detail::open_store(store);
    if (!opened) return Err{opened.error()};
  }
  try {
    return work(store.db);
  } catch (const std::exception& e) {
    store.poisoned = true;
    return Err{std::string("task failed: ") + e.what()};
  } catch (...) {
    store.poisoned = true;
    return Err{"task failed: unknown failure"};
  }
}

}  // namespace qv
