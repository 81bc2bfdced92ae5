// Self-signed RSA certificates for the TLS listeners and their clients.
//
// CertificateGenerate(cert_type, name, remove_existing) writes the pair
// <name>.crt (PEM "CERTIFICATE", 0666 under the umask, or exactly
// `cert_mode` when given) and <name>.key (PEM "RSA PRIVATE KEY", PKCS #1,
// 0600). The certificate: X.509 v3, RSA-2048, SHA-256 with RSA, random
// 128-bit serial, valid from now for 730 days, subject = issuer
// (O/OU/L/ST, a serialNumber attribute 10000..99998, CN
// localhost.localdomain), SAN DNS:localhost.localdomain and IP:127.0.0.1,
// CA:TRUE, key usage digitalSignature, keyEncipherment, dataEncipherment,
// keyCertSign. Server and client certificates are identical.
//
// Returns false, touching nothing, when cert_type is not exactly "server"
// or "client", when name is empty, when remove_existing is false and
// anything is at either path (a dangling link too), or when key or serial
// generation fails. Each file is replaced whole (temporary file in the same
// directory, fsync, mode, rename): a link at a path is replaced, never
// written through, and a reader never sees half a key. With
// remove_existing true what was there is replaced.
// Ends the process with a message on standard error when the certificate
// cannot be built ("failed to create certificate: %s") or a file cannot be
// written ("failed to open for writing: %s - %s", the path and the failing
// step's error).
// Stateless; any thread (files of one name must not be generated twice at
// once).
#pragma once

#include <optional>
#include <string_view>

namespace toolchains::crypt {

[[nodiscard]] bool CertificateGenerate(std::string_view cert_type, std::string_view name,
                                       bool remove_existing,
                                       std::optional<unsigned> cert_mode = std::nullopt);

}  // namespace toolchains::crypt
