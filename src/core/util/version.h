// The SDK's own version.
#pragma once

namespace runbelt {
inline constexpr char kSdkVersion[] = "0.1.6";
}  // namespace runbelt
