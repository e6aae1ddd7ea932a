// Computes the login's MD5 digest in a process of its own, so that a test can run it under an
// OpenSSL configuration of its choosing (OpenSSL reads its configuration once per process).
//
// Prints two lines on standard output: "process md5: yes" or "process md5: no", whether the
// process's default library context offers MD5 at all; then "md5 abc: <digest>" with the digest
// of "abc" as the login computes it, or "md5 error: <message>" when that raised. Exits with 0.

#include <cstdio>
#include <exception>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "linkwell/engine/HashFunctions.h"

int main() {
    EVP_MD* ProcessMD5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    std::printf("process md5: %s\n", ProcessMD5 != nullptr ? "yes" : "no");
    EVP_MD_free(ProcessMD5);
    ERR_clear_error();
    try {
        std::printf("md5 abc: %s\n", linkwell::HashMD5Hex("abc").c_str());
    } catch (const std::exception& Error) {
        std::printf("md5 error: %s\n", Error.what());
    }
    return 0;
}
