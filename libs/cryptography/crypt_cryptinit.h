// One-time OpenSSL initialisation and the error-queue text shared by the cryptography classes.
#pragma once

#include <string>

namespace NS_CRYPT {

// Makes sure libcrypto is initialised (error texts, ciphers, digests). Safe from any thread,
// any number of times; OpenSSL releases its own tables at process exit.
void cryptInit();

// Text of the oldest error in OpenSSL's per-thread error queue, which is removed from the
// queue; the empty text when the queue is empty.
std::string opensslErrorText();

}  // namespace NS_CRYPT
