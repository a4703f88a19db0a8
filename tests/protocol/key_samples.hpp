// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// Public-key lines that sit at the edge of what sshd accepts, shared by the
// bare-key and authorized_keys tests so both readers are tried on the same
// bytes. The real keys were made with ssh-keygen; the others were built by
// hand from their blobs (an alias name, a curve that differs from the name, a
// security-key key, a 512-bit RSA modulus).
#include <string_view>

namespace ostlink::test_keys {

// Accepted by sshd.
constexpr std::string_view kEcdsaP384 =
    "ecdsa-sha2-nistp384 AAAAE2VjZHNhLXNoYTItbmlzdHAzODQAAAAIbmlzdHAzODQAAABhBKXy2l5MnTsEESzbopZYhevaQ4xgn9s2AHFu"
    "ejRQ12xh3gdNabDnGCsS+UKvviVWgtvX6Q9GmwjJ94MZ2kQwRUqPrapDLVe5/efUD6/kM/rI2Ah0Rx6u9ODArcYEVv274Q== p384";
constexpr std::string_view kEcdsaP521 =
    "ecdsa-sha2-nistp521 AAAAE2VjZHNhLXNoYTItbmlzdHA1MjEAAAAIbmlzdHA1MjEAAACFBAHUkU0Pvvj6yxCI5ATWOOckn13wd4EEdLs7"
    "yqTFxo7Q5RTd/EPVxAIEzkhiSwqu/PK+c32RHa1Fzjeo+nI+zQo8xwCRcxZ+O5WG5MXs3NhI5/KkyKP/FvfkwEWl6E9cpzuTr2ngqZ4umKM6"
    "rebE5qrzAkYe8S/jbDHiIDkdmcis+N5OKw== p521";
constexpr std::string_view kSkEd25519 =
    "sk-ssh-ed25519@openssh.com AAAAGnNrLXNzaC1lZDI1NTE5QG9wZW5zc2guY29tAAAAINv8ZQ34jxaX6GaT2t/VlRgAY+aozCI2hQGFZ"
    "skbcL7LAAAABHNzaDo=";
constexpr std::string_view kSkEcdsa =
    "sk-ecdsa-sha2-nistp256@openssh.com AAAAInNrLWVjZHNhLXNoYTItbmlzdHAyNTZAb3BlbnNzaC5jb20AAAAIbmlzdHAyNTYAAABBB"
    "K3p3GGdQcEi3u5dP3qspMQZNyaw6aPOXcfTAVAqiSbmDOmmVZ2f++AYWIf7z68/7ejHu0DJmgtkvTZ+Uo7LX0kAAAAEc3NoOg==";
constexpr std::string_view kRsa1024 =
    "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAAgQClxurmNeJq67HWpBQC0dWeBx/Pq4yjov1od8Ia76IP8xJqxlAeL57djKzeOdy84GEIN4B5"
    "x2kdxfga2jaRZGzWL5cAEjqK0S6LSGTbUkNwk/h77iMvyg6MCdt+MAFyyzdbdPdAn27iJlWUNJrEN5aSQKm2zIusV/rtbnhYW3/xUQ==";

// Refused by sshd, though the SSH library reads them.
constexpr std::string_view kDss =
    "ssh-dss AAAAB3NzaC1kc3MAAACBALHS9flSbQkyJ1sPu++kfXP1xAjG600BV9Ugs7HzsT0wSiakf7xegLnwu2Awel2jho8dZJHoNIKAaPij"
    "W5ZygZGcOZUU9bAyOwbbnMttDa9jaoEJE17Fla1x/UPr0wTamIGvV9ULsM7AgMjSXmZmzvgyJSvy80QglfE4F7JqBThRAAAAFQC2Jf/1Bk4q"
    "0saxtYbOro2Cg+yL7QAAAIEApiq8rSqXAgDNI710xaqnOnpUgvP2oV4T/0F7kITy3GXk9MXMlQJLsHr9l8UlmbcgJtNWRq0bX8K01EDJIn3B"
    "ftX6HippJVOj4RqZyknmJE1pBDmGN2CIMoyKng2ZSNSCaTjBEDVeplrsKDjEDwyGi7kPqaXEoPp/FlyHtriVybcAAACAWlRqReJDM5O580ZA"
    "KObvSVYBY/UDabVbFhxF3TuwGek8AXVOZCJ3bu89zuqtdwv+tzEoFcBSlkOLeBDdfltL6QuifQ+oQ6dZhNjtLOmVpatakgpd1jwhg4xKOuw2"
    "SrPGEjdx1tgV0Xb2uwP54c33HdZxDf/Xdd4bYOVQSke3DrY= dss";
constexpr std::string_view kRsaAlias =
    "rsa AAAAA3JzYQAAAAMBAAEAAAEBAKAEIj7/kMRPVDuf0Lis3zGpDh/1XVjRqkgXGn1eFcrhwl6pXgIPym8yOD4SDDa0XDQCqf0tGwxLPDfY"
    "4ZQct9tKBw5bsPig1g5eU3xxLQp30Yk5wnuvNeOciLdAN7p7izUWCepZ0EiO46ygh8YT/2nRNOz6ZHt3TC04rP2ieWzkWi5KhRLIugDHct0o"
    "ssyp9C5ZsGjcRidl8MnrBfasZZvJjL41N996M3CmtdmexNBK45uoq2DNdaxJidayoxYiRjaFNfIfjdcfl7YHUl/G+2BNhFZKNivLiHuOcSsK"
    "Sw9NCA1sTVJJbMZF2MRfNRLz+LloVdTZTNAY3Olh5gZRsKE=";
constexpr std::string_view kEcdsaAlias =
    "ecdsa AAAABWVjZHNhAAAACG5pc3RwMjU2AAAAQQSt6dxhnUHBIt7uXT96rKTEGTcmsOmjzl3H0wFQKokm5gzpplWdn/vgGFiH+8+vP+3ox7"
    "tAyZoLZL02flKOy19J";
// The name and the blob say P-256; the curve inside and the point are P-384.
constexpr std::string_view kP256NameP384Curve =
    "ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAzODQAAABhBKXy2l5MnTsEESzbopZYhevaQ4xgn9s2AHFu"
    "ejRQ12xh3gdNabDnGCsS+UKvviVWgtvX6Q9GmwjJ94MZ2kQwRUqPrapDLVe5/efUD6/kM/rI2Ah0Rx6u9ODArcYEVv274Q==";
constexpr std::string_view kSkEcdsaP384Curve =
    "sk-ecdsa-sha2-nistp256@openssh.com AAAAInNrLWVjZHNhLXNoYTItbmlzdHAyNTZAb3BlbnNzaC5jb20AAAAIbmlzdHAzODQAAABhB"
    "KXy2l5MnTsEESzbopZYhevaQ4xgn9s2AHFuejRQ12xh3gdNabDnGCsS+UKvviVWgtvX6Q9GmwjJ94MZ2kQwRUqPrapDLVe5/efUD6/kM/rI2"
    "Ah0Rx6u9ODArcYEVv274QAAAARzc2g6";
constexpr std::string_view kRsa512 =
    "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAAQQCve6aG66/dZ1oG42y2K20LfMJZWjPCqSAwqQRjPvTLz46jnmxNLfWfxxiZ6W1UeGd3FtUa"
    "y3xapWMFNnuztyf7";
// "ssh-ed25519\0x" on the line and in the blob: a C string would read it as
// ssh-ed25519.
constexpr char kNulInNameText[] =
    "ssh-ed25519\0x AAAADXNzaC1lZDI1NTE5AHgAAAAg2/xlDfiPFpfoZpPa39WVGABj5qjMIjaFAYVmyRtwvss=";
constexpr std::string_view kNulInName{kNulInNameText, sizeof kNulInNameText - 1};

}  // namespace ostlink::test_keys
