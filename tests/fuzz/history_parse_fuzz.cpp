// The history file as found on disk: any bytes either parse into records that
// write back and parse again to the same records, or are refused with a message.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/log.hpp"
#include "history/transfer_history.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        spdlog::set_level(spdlog::level::off);
        return true;
    }();
    (void)quiet;
    using norvelle::TransferHistory;
    auto parsed = TransferHistory::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed) {
        if (parsed.error().message.empty()) std::abort();  // a refusal always says why
        return 0;
    }
    auto text = TransferHistory::serialize(*parsed);
    if (!text) return 0;  // records that cannot be written (e.g. a name that is not UTF-8)
    auto again = TransferHistory::parse(*text);
    if (!again || again->size() != parsed->size()) std::abort();
    for (auto a = parsed->begin(), b = again->begin(); a != parsed->end(); ++a, ++b) {
        if (a->first != b->first || !(a->second == b->second)) std::abort();
    }
    return 0;
}
