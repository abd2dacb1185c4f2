// Platform-side controls of the host color library.
#pragma once

#include <cstddef>

namespace corvane::och {

// The value of the 'rndr' pair that OCH_GetDefaultKROOptions hands out (default on).
void SetDefaultSceneReferred(bool on) noexcept;
bool DefaultSceneReferred() noexcept;

// OCH_KRO_Profile objects alive.
std::size_t LiveProfileObjects() noexcept;

}  // namespace corvane::och
