// AES-128 encryption and decryption into GUniqueBuf outputs, including the GCM tag.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core_bufview.h"
#include "core_uniquebuf.h"
#include "crypt_aescontext.h"

namespace NS_CRYPT {

// None -> init* -> Encrypt/Decrypt -> (update...) -> finish / finishGCMEncrypt -> None.
// Every message needs exactly one final step before the next initialisation.
class AESWrapper : public AESContext {
public:
    enum Direction : std::int32_t { None = 0, Encrypt = 1, Decrypt = 2 };
    enum OutputMode : std::int32_t { Truncate = 0, Append = 1 };

    static constexpr std::size_t kMaxInput = 104857600;  // 100 MiB per call
    static constexpr std::int32_t kTagLength = 16;

    explicit AESWrapper(Mode mode);
    ~AESWrapper();
    AESWrapper(AESWrapper&& other) noexcept;
    AESWrapper& operator=(AESWrapper&& other) noexcept;

    bool initCommon(Direction direction, GBufView key, GBufView iv);
    // The context keeps the key schedule of the last initialisation: with the same key and
    // direction again (a record stream's case) only the IV is set.
    // Decrypt in GCM mode is refused here: it needs the tag (initGCMDecrypt).
    bool init(Direction direction, GBufView key, GBufView iv);
    bool initGCMDecrypt(GBufView key, GBufView iv, GBufView tag);
    // Additional authenticated data for GCM, after initialisation and before any update.
    bool addAuthData(GBufView aad);

    bool update(const void* input, std::size_t length, GUniqueBuf& output);
    // Final step; refused for GCM encryption, which must return its tag (finishGCMEncrypt).
    bool finish(const void* input, std::size_t length, GUniqueBuf& output);
    bool finishGCMEncrypt(GUniqueBuf& output, GUniqueBuf& tag, const void* input,
                          std::size_t length);
    bool process(GUniqueBuf& output, bool final, const void* input, std::size_t length);

    // "AES:128:GCM:PAD (Decrypt,Append)"
    std::string toString() const;
    static std::string directionText(Direction direction);
    static std::string outputModeText(OutputMode mode);

    Direction direction() const { return d_direction; }
    OutputMode outputMode() const { return d_output_mode; }
    // Initialisation sets Append; Truncate makes the next result overwrite the output instead.
    void setOutputMode(OutputMode mode) { d_output_mode = mode; }

private:
    void forgetKey();

    Direction d_direction = None;
    OutputMode d_output_mode = Truncate;
    // What the context is keyed with: direction (None: nothing usable) and key bytes.
    Direction d_keyed_direction = None;
    std::array<std::uint8_t, 32> d_keyed_key{};
};

}  // namespace NS_CRYPT
