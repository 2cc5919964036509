// Reaching a thread-local once per scope.
#pragma once

namespace runbelt::util {

// The address of `tls` (a thread-local), computed here and then kept. In a
// shared library every mention of a thread-local may cost a call into the
// dynamic loader (__tls_get_addr), and the compiler would rather compute the
// address again after each call it makes than keep it in a register; the
// empty asm makes the pointer opaque so that it is computed once.
template <class T>
inline T& thread_slot(T& tls) {
  T* p = &tls;
  asm("" : "+r"(p));
  return *p;
}

}  // namespace runbelt::util
