// Owner of one OpenSSL memory BIO: reads from bytes it keeps alive, or collects what is written.
#pragma once

#include <openssl/types.h>

#include "core_constbuf.h"
#include "core_uniquebuf.h"

namespace NS_CRYPT {

// Opened at most once, for reading or for writing.
class Bio {
public:
    Bio() = default;
    ~Bio();
    Bio(const Bio&) = delete;
    Bio& operator=(const Bio&) = delete;

    // A read-only BIO over the given bytes, which the holder keeps until it is destroyed.
    bool openRead(GConstBuf data);
    // An empty growing BIO for OpenSSL to write into.
    bool openWrite();
    // A copy of everything written so far.
    GUniqueBuf contents() const;

    BIO* bio() const { return d_bio; }
    // Pass-phrase callback for texts that must not be encrypted: answers no pass phrase, so
    // OpenSSL never falls back to prompting on the terminal.
    static int refusePassPhrase(char* buf, int size, int rwflag, void* userdata);
    bool isOpen() const { return d_bio != nullptr; }

private:
    GConstBuf d_data;
    BIO* d_bio = nullptr;
};

}  // namespace NS_CRYPT
