// The entry of libtintwell_images.so (see ImageLibrary.h): the file code of OiioFiles.cpp, and the
// job threads of the tool that loaded it in place of WorkPool.cpp's, so that OpenEXR line buffers and
// sample bands run on the pool the job installed.
#include "tools/tintwell/ImageLibrary.h"

#include "tools/tintwell/OiioFiles.h"

#include "tools/tintwell/WorkPool.h"

namespace tintwell::cli {
namespace {

}  // namespace

const ImageLibraryServices* g_services = nullptr;

WorkPool* BeginWait() noexcept { return g_services->begin_wait(); }
void EndWait(WorkPool* pool) noexcept { g_services->end_wait(pool); }
WaitScope::WaitScope() noexcept : pool_(BeginWait()) {}
WaitScope::~WaitScope() { EndWait(pool_); }

void ParallelRows(std::size_t rows, const std::function<void(std::size_t, std::size_t)>& body) {
  g_services->parallel_rows(rows, body);
}

}  // namespace tintwell::cli

extern "C" __attribute__((visibility("default"))) const tintwell::cli::ImageLibraryProcs* TintwellImageLibrary(
    const tintwell::cli::ImageLibraryServices* services) {
  tintwell::cli::g_services = services;
  return tintwell::cli::oiio::Procs();
}
