// Self-signed RSA certificates for the TLS listeners and their clients.
//
// CertificateGenerate(cert_type, name, remove_existing) writes the pair
// <name>.crt (PEM "CERTIFICATE", created with permission bits 0666 before
// the umask) and <name>.key (PEM "RSA PRIVATE KEY", PKCS #1, created with
// 0600). The certificate: X.509 v3, RSA-2048, SHA-256 with RSA, random
// 128-bit serial, valid from now for 730 days, subject = issuer
// (O/OU/L/ST, a serialNumber attribute 10000..99998, CN
// localhost.localdomain), SAN DNS:localhost.localdomain and IP:127.0.0.1,
// CA:TRUE, key usage digitalSignature, keyEncipherment, dataEncipherment,
// keyCertSign. Server and client certificates are identical.
//
// Returns false, touching nothing, when cert_type is not exactly "server"
// or "client", when name is empty, when remove_existing is false and either
// file exists, or when key or serial generation fails. Also returns false
// when a file cannot be written in full. With remove_existing true both
// files are removed just before writing, so the key file is always created
// afresh with 0600.
// Ends the process with a message on standard error when the certificate
// cannot be built ("failed to create certificate: %s") or a file cannot be
// opened for writing ("failed to open for writing: %s - %s").
// Stateless; any thread (files of one name must not be generated twice at
// once).
#pragma once

#include <string_view>

namespace toolchains::crypt {

[[nodiscard]] bool CertificateGenerate(std::string_view cert_type, std::string_view name,
                                       bool remove_existing);

}  // namespace toolchains::crypt
