// Runs the registered cases, all or those whose group is named on the
// command line; exits with 1 when one failed or a named group has no case.
#include <windows.h>

#include <cstdio>
#include <exception>
#include <set>
#include <string>

#include "check.hpp"

namespace wintest {
namespace {

// The texts of the Scope objects now alive, outermost first.
std::vector<std::string>& scopes() {
    static std::vector<std::string> s;
    return s;
}
int g_failures = 0;

}  // namespace

std::vector<Case>& registry() {
    // Built on the first call, so it is ready even for code that runs before main, whatever order
    // the files are initialised in.
    static std::vector<Case> cases;
    return cases;
}

Scope::Scope(std::string what) {
    scopes().push_back(std::move(what));
}
// Removes the newest text, so scopes must end in reverse order, as local objects do. This also
// happens when an exception leaves a case, so the next one starts with none.
Scope::~Scope() {
    scopes().pop_back();
}

// Only counts and prints; main finds failed cases by comparing the counter. Inside two scopes the
// line ends in " [CON] [/a/CON]".
void record_failure(const char* file, int line, const std::string& what) {
    ++g_failures;
    std::string where;
    for (const auto& s : scopes()) where += " [" + s + "]";
    std::printf("  %s:%d: failed%s\n    %s\n", file, line, where.c_str(), what.c_str());
    std::fflush(stdout);
}

std::string narrow(const std::wstring& text) {
    // The first call only measures. The length is passed explicitly, so no terminator is counted;
    // empty text gives 0 and an empty result.
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                        nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                              nullptr);
    return out;
}

}  // namespace wintest

int main(int argc, char** argv) {
    // Without buffering, the output up to a crash is not lost.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::set<std::string> groups(argv + 1, argv + argc);
    std::set<std::string> seen;
    int failed_cases = 0, run = 0, skipped = 0;
    for (const auto& c : wintest::registry()) {
        if (!groups.empty() && !groups.count(c.group)) continue;
        seen.insert(c.group);
        ++run;
        std::printf("[ RUN  ] %s.%s\n", c.group, c.name);
        const int before = wintest::g_failures;
        bool skip = false;
        try {
            c.run();
        } catch (const wintest::Abort&) {
        } catch (const wintest::Skip& s) {
            skip = true;
            std::printf("  skipped: %s\n", s.why.c_str());
        } catch (const std::exception& e) {
            // The case has already been unwound here, so its scopes are gone and the message names
            // none.
            wintest::record_failure(__FILE__, __LINE__, std::string("exception: ") + e.what());
        }
        // A failure outweighs a skip: a case that failed a check before skipping counts as failed.
        if (wintest::g_failures != before) {
            ++failed_cases;
            std::printf("[FAILED] %s.%s\n", c.group, c.name);
        } else if (skip) {
            ++skipped;
            std::printf("[ SKIP ] %s.%s\n", c.group, c.name);
        } else {
            std::printf("[  OK  ] %s.%s\n", c.group, c.name);
        }
    }
    // A mistyped group would otherwise run nothing and exit with 0.
    for (const auto& g : groups)
        if (!seen.count(g)) {
            std::printf("no test case in group %s\n", g.c_str());
            return 1;
        }
    std::printf("%d cases, %d failed, %d skipped\n", run, failed_cases, skipped);
    return failed_cases == 0 ? 0 : 1;
}
