#pragma once
// FTPS for the receive service: the computer's key and self-signed
// certificate, kept in the data folder, and the fingerprint the photographer
// compares with what the camera shows when it first connects.
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "tls/tls.hpp"

namespace norvelle {

inline constexpr const char* kCertificateFileName = "ftps-certificate.pem";
inline constexpr const char* kKeyFileName = "ftps-key.pem";
// A camera asks its user to trust the certificate once; it stays good for years.
inline constexpr int kCertificateValidDays = 5 * 365 + 1;

struct ServiceCertificate {
    tls::Identity identity;
    std::string fingerprint;
    bool made = false;  // made just now
};

// The stored certificate's fingerprint; nothing when there is none or it cannot be read.
std::optional<std::string> stored_certificate_fingerprint(const std::filesystem::path& folder);

// The stored key and certificate; new ones (stored first) when there are none
// or they cannot be used.
Result<ServiceCertificate> load_or_make_certificate(const std::filesystem::path& folder);

// A new key and certificate for this computer (its host name and LAN
// addresses), replacing the stored ones.
Result<ServiceCertificate> make_certificate(const std::filesystem::path& folder);

}  // namespace norvelle
