// A tiny test harness shared by the core's C++ tests: TEST registers a
// function, CHECK records a failure (with the current table case, if any)
// and carries on; RB_TEST_MAIN runs every test, or those whose name contains
// argv[1].
#pragma once

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

// One test program is one translation unit, so internal linkage is enough.
namespace {

struct TestCase {
  const char* name;
  void (*fn)();
};

std::vector<TestCase>& registry() {
  static std::vector<TestCase> tests;
  return tests;
}

struct Registrar {
  Registrar(const char* name, void (*fn)()) { registry().push_back({name, fn}); }
};

std::atomic<int> g_failures{0};
std::atomic<long> g_checks{0};
std::mutex g_print_mu;
thread_local std::string t_case;

void fail(const char* file, int line, const std::string& what) {
  g_failures.fetch_add(1);
  std::lock_guard<std::mutex> lock(g_print_mu);
  std::fprintf(stderr, "%s:%d: CHECK failed: %s%s%s\n", file, line, what.c_str(),
               t_case.empty() ? "" : "  [case: ", t_case.empty() ? "" : (t_case + "]").c_str());
}

// Names the table row that the following checks belong to.
struct CaseScope {
  explicit CaseScope(std::string name) { t_case = std::move(name); }
  ~CaseScope() { t_case.clear(); }
};

[[maybe_unused]] std::string text(const std::string& s) { return "\"" + s + "\""; }
template <class N>
std::string text(const N& n) {
  return std::to_string(n);
}

template <class A, class B>
void check_eq(const A& a, const B& b, const char* as, const char* bs, const char* file, int line) {
  g_checks.fetch_add(1, std::memory_order_relaxed);
  if (!(a == b)) {
    fail(file, line, std::string(as) + " == " + bs + "  (" + text(a) + " vs " + text(b) + ")");
  }
}

}  // namespace

#define TEST(name)                                   \
  static void name();                                \
  static const Registrar name##_registrar(#name, name); \
  static void name()

#define CHECK(cond)                                                  \
  do {                                                               \
    g_checks.fetch_add(1, std::memory_order_relaxed);                \
    if (!(cond)) fail(__FILE__, __LINE__, #cond);                    \
  } while (0)

#define CHECK_EQ(a, b) check_eq((a), (b), #a, #b, __FILE__, __LINE__)


#define RB_TEST_MAIN                                                                        \
int main(int argc, char** argv) { \
  const char* only = argc > 1 ? argv[1] : nullptr; \
  int ran = 0; \
  for (const TestCase& t : registry()) { \
    if (only != nullptr && std::string(t.name).find(only) == std::string::npos) continue; \
    const int before = g_failures.load(); \
    std::fprintf(stderr, "[ RUN  ] %s\n", t.name); \
    t.fn(); \
    std::fprintf(stderr, "[ %s ] %s\n", g_failures.load() == before ? " OK " : "FAIL", t.name); \
    ++ran; \
  } \
  std::fprintf(stderr, "%d tests, %ld checks, %d failures\n", ran, g_checks.load(), \
               g_failures.load()); \
  return g_failures.load() == 0 && ran > 0 ? 0 : 1; \
}
