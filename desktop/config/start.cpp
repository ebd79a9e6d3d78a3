// Start-up's one call into the configuration: the context is built on a thread whose
// stack size we choose, so deep construction never depends on the main thread's limit.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "desktop/config/context.h"

namespace wxr::config {
namespace {

struct Job {
  const ContextBuilder* build;
  std::optional<std::expected<Context, ContextError>> result;
};

void* run_job(void* arg) {
  auto* job = static_cast<Job*>(arg);
  try {
    job->result = (*job->build)();
  } catch (const std::bad_alloc&) {
    job->result = std::unexpected(ContextError::NoMemory);
  }
  return nullptr;
}

[[noreturn]] void fail(const char* reason) {
  std::fprintf(stderr, "wexmor: building the application context failed: %s\n", reason);
  std::fflush(stderr);
  std::exit(101);
}

const char* describe(ContextError e) {
  switch (e) {
    case ContextError::NoMemory:
      return "out of memory";
  }
  return "unknown error";
}

}  // namespace

Context obtain_context(const ContextBuilder& build) {
  Job job{&build, std::nullopt};
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr)) fail(std::strerror(rc));
  int rc = pthread_attr_setstacksize(&attr, kContextStackSize);
  pthread_t thread;
  if (!rc) rc = pthread_create(&thread, &attr, run_job, &job);
  pthread_attr_destroy(&attr);
  if (rc) fail(std::strerror(rc));
  pthread_join(thread, nullptr);
  if (!*job.result) fail(describe(job.result->error()));  // run_job always sets it
  return std::move(**job.result);
}

Context obtain_context(AssetTable assets) {
  return obtain_context([assets] { return generated_context(assets); });
}

}  // namespace wxr::config
