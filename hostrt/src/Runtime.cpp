// The one Runtime of the process and its state.
#include "zqv/host/Runtime.h"

#include <cstdio>

#include "RuntimeState.h"

namespace zqv::host {

namespace detail {

Runtime::State* gState = nullptr;

Runtime::State& state() {
  Runtime::instance();
  return *gState;
}

}  // namespace detail

Runtime& Runtime::instance() {
  // Never destroyed: plug-ins keep the resolver and the entries for the life of the process.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

Runtime::Runtime() : state_(std::make_unique<State>()) { detail::gState = state_.get(); }
Runtime::~Runtime() = default;

void Runtime::State::fault(std::string text) {
  std::fprintf(stderr, "zqv-host: %s\n", text.c_str());
  zqv::MutexLock lock(mutex);
  faults.push_back(std::move(text));
}

}  // namespace zqv::host
