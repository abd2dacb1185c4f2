// The entry of libtintwell_heif.so (see HeifFiles.h): the HEIF code of HeifFiles.cpp, on the job
// threads of the tool that loaded it (LoadedServices.cpp).
#include "tools/studio/images/HeifFiles.h"
#include "tools/studio/images/ImageLibrary.h"

extern "C" __attribute__((visibility("default"))) const tintwell::studio::HeifLibraryProcs* TintwellHeifLibrary(
    const tintwell::studio::ImageLibraryServices* services) {
  tintwell::studio::UseImageLibraryServices(services);
  return tintwell::studio::heif::Procs();
}
