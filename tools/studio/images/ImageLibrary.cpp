// The entry of libtintwell_images.so (see ImageLibrary.h): the file code of OiioFiles.cpp, and the
// job threads of the tool that loaded it in place of WorkPool.cpp's, so that OpenEXR line buffers and
// sample bands run on the pool the job installed.
#include "tools/studio/images/ImageLibrary.h"

#include "tools/studio/images/OiioFiles.h"

#include "tools/studio/base/WorkPool.h"

namespace tintwell::studio {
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

}  // namespace tintwell::studio

extern "C" __attribute__((visibility("default"))) const tintwell::studio::ImageLibraryProcs* TintwellImageLibrary(
    const tintwell::studio::ImageLibraryServices* services) {
  tintwell::studio::g_services = services;
  return tintwell::studio::oiio::Procs();
}
