// The SDK's own version. This line is the only place it is written: CMake
// and the package metadata read it with a regular expression, so keep its
// form (one kSdkVersion, a plain "X.Y.Z" string).
#pragma once

namespace runbelt {
inline constexpr char kSdkVersion[] = "0.1.6";
}  // namespace runbelt
