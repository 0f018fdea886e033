/*
 * Reads the FTPS key and certificate from a folder, or generates a self-signed pair and stores it
 * there. A stored pair is reused only if a server TLS configuration can be built from it and its
 * fingerprint computed; otherwise a new pair replaces it. The functions share nothing but the two
 * files, and they do their file work on the calling thread.
 */
#include "app/ftps.hpp"

#include <system_error>

#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/file_io.hpp"
#include "platform/lan_address.hpp"

namespace norvelle {
namespace fs = std::filesystem;

std::optional<std::string> stored_certificate_fingerprint(const fs::path& folder) {
    auto text = read_whole_file(folder / kCertificateFileName);
    if (!text) return std::nullopt;
    auto print = tls::fingerprint(*text);
    if (!print) return std::nullopt;
    return *print;
}

Result<ServiceCertificate> load_or_make_certificate(const fs::path& folder) {
    bool missing = false;
    auto key = read_whole_file(folder / kKeyFileName, &missing);
    auto certificate = read_whole_file(folder / kCertificateFileName);
    if (key && certificate) {
        tls::Identity identity{std::move(*key), std::move(*certificate)};
        // Built only to test that the key and certificate can be used together; the caller builds
        // its own configuration from the returned identity.
        auto usable = tls::Config::server(identity);
        auto print = tls::fingerprint(identity.certificate_pem);
        if (usable && print) return ServiceCertificate{std::move(identity), std::move(*print), false};
        log::get(log::kFtpServer)
            ->warn("the stored FTPS certificate cannot be used ({}); making a new one",
                   usable ? print.error().message : usable.error().message);
    }
    // Also reached when just one of the two files could be read: a lone key or certificate is not
    // kept, both are replaced.
    return make_certificate(folder);
}

Result<ServiceCertificate> make_certificate(const fs::path& folder) {
    std::vector<std::string> addresses;
    for (const auto& a : platform::lan_lookup().addresses) addresses.push_back(a.address);
    addresses.push_back("127.0.0.1");
    std::string name = platform::host_name();
    if (name.empty()) name = "localhost";
    auto identity = tls::make_self_signed(name, {"localhost"}, addresses, kCertificateValidDays);
    if (!identity) return std::move(identity).error();
    // Taken before anything is written, so a failure up to here leaves the stored pair untouched.
    auto print = tls::fingerprint(identity->certificate_pem);
    if (!print) return std::move(print).error();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(ec.message());
    // The key first: a crash between the two leaves a certificate that does
    // not fit the key, which the next start replaces.
    // Both files are the user's alone.
    if (auto saved = replace_file_synced(folder / kKeyFileName, identity->key_pem); !saved)
        return saved.error();
    if (auto saved = replace_file_synced(folder / kCertificateFileName, identity->certificate_pem); !saved)
        return saved.error();
    log::get(log::kFtpServer)->info("made a new FTPS certificate, SHA-256 fingerprint {}", *print);
    return ServiceCertificate{std::move(*identity), std::move(*print), true};
}

}  // namespace norvelle
