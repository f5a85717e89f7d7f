// The decryptor judges padding and size on bytes an attacker or a damaged disk may shape. The first
// byte picks a chunk size and a mode, the next eight a declared size; the rest is either taken as
// ciphertext or, in the second mode, as whole plaintext blocks that are encrypted first, so the
// padding the decryptor sees is the fuzzer's own choice.
#include "BackupKit/BackupKitError.h"
#include "BackupKit/DecryptingStream.h"
#include "BackupKit/FileDecryptor.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <optional>
#include <vector>

using namespace cobaltmere::backupkit;

namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes kKey(32, 0x5A);

Bytes encryptWholeBlocks(std::span<const std::uint8_t> plaintext) {
    static const unsigned char zeroVector[16] = {};
    Bytes out(plaintext.size() + 16);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int written = 0;
    if (context == nullptr || EVP_EncryptInit_ex(context, EVP_aes_256_cbc(), nullptr, kKey.data(), zeroVector) != 1 ||
        EVP_CIPHER_CTX_set_padding(context, 0) != 1 ||
        EVP_EncryptUpdate(context, out.data(), &written, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
        std::abort();
    }
    EVP_CIPHER_CTX_free(context);
    out.resize(static_cast<std::size_t>(written));
    return out;
}

// The PKCS#7 rule written out the plain way, to hold the decryptor's own check against.
std::optional<int> expectedPadding(std::span<const std::uint8_t> block) {
    if (block.size() != 16) return std::nullopt;
    const int last = block[15];
    if (last < 1 || last > 16) return std::nullopt;
    for (int i = 16 - last; i < 16; ++i) {
        if (block[static_cast<std::size_t>(i)] != last) return std::nullopt;
    }
    return last;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 9) return 0;
    const std::uint8_t selector = data[0];
    const std::int64_t chunkSize = 16 * (1 + (selector & 0x07));
    const bool encryptFirst = (selector & 0x08) != 0;
    std::uint64_t declaredValue = 0;
    for (std::size_t i = 1; i <= 8; ++i) declaredValue = declaredValue << 8 | data[i];
    const std::optional<std::uint64_t> declared =
        (selector & 0x10) ? std::optional<std::uint64_t>(declaredValue % 4096) : std::nullopt;
    std::span<const std::uint8_t> body(data + 9, size - 9);
    if (encryptFirst) body = body.first(body.size() / 16 * 16);
    const Bytes ciphertext = encryptFirst ? encryptWholeBlocks(body) : Bytes(body.begin(), body.end());

    const FileCipher cipher = FileCipher::aes256CBC(SecureBytes::copyOf(kKey));
    FileDecryptor::InMemoryResult result;
    try {
        result = FileDecryptor(cipher, chunkSize).decrypt(ciphertext, declared);
    } catch (const BackupKitError& error) {
        if (error != BackupKitError::ciphertextNotBlockAligned(ciphertext.size()) || ciphertext.size() % 16 == 0) std::abort();
        return 0;
    }
    if (ciphertext.size() % 16 != 0) std::abort();
    const DecryptOutcome& outcome = result.outcome;
    if (outcome.plaintextLength != result.plaintext.size()) std::abort();
    if (outcome.declaredSize != declared) std::abort();
    if (ciphertext.empty()) {
        if (outcome.padding != DecryptOutcome::Padding::emptyCiphertext() || !result.plaintext.empty()) std::abort();
    } else {
        const std::size_t removed = outcome.padding.kind == DecryptOutcome::Padding::Kind::valid
                                        ? static_cast<std::size_t>(outcome.padding.removed)
                                        : 0;
        if (result.plaintext.size() + removed != ciphertext.size()) std::abort();
        if (encryptFirst) {
            const std::optional<int> expected = expectedPadding(body.last(16));
            if (expected ? outcome.padding != DecryptOutcome::Padding::valid(*expected)
                         : outcome.padding != DecryptOutcome::Padding::invalid()) {
                std::abort();
            }
            if (!std::equal(result.plaintext.begin(), result.plaintext.end(), body.begin())) std::abort();
        }
    }
    const bool sizeMatches = !declared || *declared == result.plaintext.size();
    if (outcome.isIntact() != (outcome.paddingIsValid() && sizeMatches)) std::abort();
    if (outcome.problemReason().has_value() == outcome.isIntact()) std::abort();

    // The chunk size never changes the result.
    const FileDecryptor::InMemoryResult blockByBlock = FileDecryptor(cipher, 16).decrypt(ciphertext, declared);
    if (blockByBlock.plaintext != result.plaintext || !(blockByBlock.outcome == outcome)) std::abort();

    // The plain cipher copies exactly and checks only the size.
    const FileDecryptor::InMemoryResult copied = FileDecryptor(FileCipher::plain(), chunkSize).decrypt(body, declared);
    if (!std::equal(copied.plaintext.begin(), copied.plaintext.end(), body.begin(), body.end()) ||
        copied.outcome.padding != DecryptOutcome::Padding::notEncrypted()) {
        std::abort();
    }
    return 0;
}
