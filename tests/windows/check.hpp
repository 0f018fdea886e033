#pragma once
// A small test runner for the Windows layers (GoogleTest is not built for
// mingw here). TEST(Group, Name) registers a case; CHECK and CHECK_EQ record a
// failure and go on, REQUIRE ends the case, SKIP ends it as skipped. SCOPE
// names the row of a table of cases, so a failure says which row it was.
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace wintest {

struct Case {
    const char* group;
    const char* name;
    void (*run)();
};
std::vector<Case>& registry();
struct Register {
    Register(const char* group, const char* name, void (*run)()) { registry().push_back({group, name, run}); }
};

struct Abort {};
struct Skip {
    std::string why;
};

void record_failure(const char* file, int line, const std::string& what);

// The rows of tables being run, innermost last.
class Scope {
  public:
    explicit Scope(std::string what);
    ~Scope();
};

std::string narrow(const std::wstring& text);

template <class T>
std::string show(const T& value) {
    if constexpr (std::is_same_v<T, std::wstring>) {
        return '"' + narrow(value) + '"';
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return '"' + std::string(std::string_view(value)) + '"';
    } else if constexpr (requires(std::ostream & o) { o << value; }) {
        std::ostringstream out;
        out << value;
        return out.str();
    } else {
        return "(value)";
    }
}

}  // namespace wintest

#define WINTEST_CAT2(a, b) a##b
#define WINTEST_CAT(a, b) WINTEST_CAT2(a, b)

#define TEST(group, name)                                                                                    \
    static void group##_##name();                                                                            \
    static const wintest::Register WINTEST_CAT(group##_##name, _registered)(#group, #name, &group##_##name); \
    static void group##_##name()

#define CHECK(cond)                                                      \
    do {                                                                 \
        if (!(cond)) wintest::record_failure(__FILE__, __LINE__, #cond); \
    } while (0)

#define CHECK_EQ(a, b)                                                                                    \
    do {                                                                                                  \
        const auto& wintest_a = (a);                                                                      \
        const auto& wintest_b = (b);                                                                      \
        if (!(wintest_a == wintest_b))                                                                    \
            wintest::record_failure(__FILE__, __LINE__,                                                   \
                                    std::string(#a " == " #b "\n      got ") + wintest::show(wintest_a) + \
                                        "\n      and " + wintest::show(wintest_b));                       \
    } while (0)

#define REQUIRE(cond)                                           \
    do {                                                        \
        if (!(cond)) {                                          \
            wintest::record_failure(__FILE__, __LINE__, #cond); \
            throw wintest::Abort{};                             \
        }                                                       \
    } while (0)

#define SKIP(why)         \
    throw wintest::Skip { \
        why               \
    }

#define SCOPE(text) const wintest::Scope WINTEST_CAT(wintest_scope_, __LINE__)(text)
