// The job threads of a loaded image library (libtintwell_images.so, libtintwell_heif.so): the pool of
// the tool that loaded it, reached through the services its entry was given, in place of
// WorkPool.cpp's, so that sample bands and the libraries' line buffers run on the pool the job installed.
#include "tools/studio/base/WorkPool.h"
#include "tools/studio/images/ImageLibrary.h"

namespace tintwell::studio {
namespace {

const ImageLibraryServices* g_services = nullptr;

}  // namespace

void UseImageLibraryServices(const ImageLibraryServices* services) noexcept { g_services = services; }

WorkPool* BeginWait() noexcept { return g_services->begin_wait(); }
void EndWait(WorkPool* pool) noexcept { g_services->end_wait(pool); }
WaitScope::WaitScope() noexcept : pool_(BeginWait()) {}
WaitScope::~WaitScope() { EndWait(pool_); }

void ParallelRows(std::size_t rows, const std::function<void(std::size_t, std::size_t)>& body) {
  g_services->parallel_rows(rows, body);
}

}  // namespace tintwell::studio
