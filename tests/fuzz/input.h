// The fuzz input: which function to run, and then what pcscd, the reader and the token
// answer, one PC/SC call after another, in the order the code makes them.
//
//   input  := target options argument* [secret secret] event*
//   secret := blob              the five operations: the current and the new secret (at most
//                               255 bytes); an empty blob gives the usual test secret
//   event  := result            every PC/SC call the code makes, in order
//             [blob]            when the result is success and the call returns data:
//                               SCardTransmit (the card's answer, status word included),
//                               SCardGetAttrib, SCardStatus (the ATR), SCardListReaders
//                               (the multi-string of names)
//   result := byte < C0         success
//           | C0..DF            the PC/SC code kCodes[byte - C0]
//           | E0..FF b1 b2 b3 b4  that 32-bit code, big-endian; an odd first byte widens it
//                               with its sign bit, as a 64-bit LONG may arrive
//   blob   := n, n bytes        n < FF
//           | FF m, 255+m bytes so answers of 258 bytes and more can be given
//
// When the input runs out, every call succeeds, the card answers 90 00, the ATR is a T=1
// one and other attributes are empty. The reader and the writer below are kept side by
// side so that the seeds (written by token_fuzz_replay --write-seeds) always match.
#pragma once

#include <pcsclite.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzz {

using Bytes = std::vector<std::uint8_t>;

enum class Target : std::uint8_t {
    // The five operations.
    TriesLeft,  // argument: the selector (signed byte)
    SerialNumber,
    ChangeUserPin,
    UnblockUserPin,
    ChangeAdminPassword,
    // The command set, each on a card the harness connects and releases itself.
    SelectApplet,
    Verify,               // arguments: reference, length
    ChangeReferenceData,  // arguments: reference, length
    ResetRetryCounter,
    GetSerialNumber,
    GetTriesLeft,  // argument: reference
    // The card session itself.
    Transmit,  // arguments: command length, the command, capacity (2 bytes, big-endian)
    ListReaders,
    Count
};

// Bits of the options byte.
namespace option {
inline constexpr std::uint8_t kT0 = 0x01;              // the card speaks T=0 (else T=1)
inline constexpr std::uint8_t kNoOutput = 0x02;        // no place for the count, serial, response
inline constexpr std::uint8_t kNewSecretEmpty = 0x04;  // the new PIN or password is empty
inline constexpr std::uint8_t kCurrentEmpty = 0x08;    // the current secret is empty
inline constexpr std::uint8_t kShortPassword = 0x10;   // the admin password has 15 bytes
inline constexpr std::uint8_t kNoReaderName = 0x20;    // the reader name is empty
inline constexpr std::uint8_t kNoData = 0x40;          // Verify/Change: no credential bytes;
                                                       // Transmit: no response length
inline constexpr std::uint8_t kLongCommand = 0x80;     // Transmit: 5 more command bytes
}  // namespace option

inline constexpr std::uint8_t kSuccessByte = 0x00;
inline constexpr std::uint8_t kFirstCodeByte = 0xC0;
inline constexpr std::uint8_t kFirstRawByte = 0xE0;

// The PC/SC results a fuzzer picks with one byte: those the code tells apart, and those
// pcscd sends when a card, a reader or the service goes away.
inline constexpr std::array<LONG, 32> kCodes = {
    SCARD_W_RESET_CARD,        SCARD_W_REMOVED_CARD,         SCARD_E_NO_SMARTCARD,
    SCARD_E_SHARING_VIOLATION, SCARD_E_INSUFFICIENT_BUFFER,  SCARD_E_UNKNOWN_READER,
    SCARD_E_TIMEOUT,           SCARD_E_READER_UNAVAILABLE,   SCARD_E_NO_SERVICE,
    SCARD_E_SERVICE_STOPPED,   SCARD_E_NO_READERS_AVAILABLE, SCARD_E_UNSUPPORTED_FEATURE,
    SCARD_E_INVALID_HANDLE,    SCARD_E_INVALID_PARAMETER,    SCARD_E_NOT_TRANSACTED,
    SCARD_F_INTERNAL_ERROR,    SCARD_F_COMM_ERROR,           SCARD_E_PROTO_MISMATCH,
    SCARD_W_UNRESPONSIVE_CARD, SCARD_W_UNPOWERED_CARD,       SCARD_E_CANCELLED,
    SCARD_E_NO_MEMORY,         SCARD_E_INVALID_VALUE,        SCARD_E_NOT_READY,
    SCARD_E_UNKNOWN_CARD,      SCARD_E_CARD_UNSUPPORTED,     SCARD_E_COMM_DATA_LOST,
    SCARD_E_NO_ACCESS,         SCARD_W_UNSUPPORTED_CARD,     SCARD_E_SYSTEM_CANCELLED,
    SCARD_P_SHUTDOWN,          static_cast<LONG>(-1),
};

// Reads an input; past its end, it gives what the format says the end means.
class InputReader {
public:
    InputReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool AtEnd() const { return position_ >= size_; }
    std::uint8_t Byte() { return AtEnd() ? 0 : data_[position_++]; }

    LONG Result() {
        if (AtEnd()) return SCARD_S_SUCCESS;
        const std::uint8_t b = Byte();
        if (b < kFirstCodeByte) return SCARD_S_SUCCESS;
        if (b < kFirstRawByte) return kCodes[b - kFirstCodeByte];
        std::uint32_t code = 0;
        for (int i = 0; i < 4; ++i) code = code << 8 | Byte();
        if (b & 1) return static_cast<LONG>(static_cast<std::int32_t>(code));
        return static_cast<LONG>(code);
    }

    // Nothing left: `otherwise`.
    Bytes Blob(const Bytes& otherwise) {
        if (AtEnd()) return otherwise;
        std::size_t n = Byte();
        if (n == 0xFF) n += Byte();
        Bytes blob;
        while (blob.size() < n && !AtEnd()) blob.push_back(Byte());
        return blob;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t position_ = 0;
};

// Writes an input (the seeds).
class InputWriter {
public:
    InputWriter(Target target, std::uint8_t options) {
        bytes_ = {static_cast<std::uint8_t>(target), options};
    }
    void Byte(std::uint8_t b) { bytes_.push_back(b); }
    void Success() { Byte(kSuccessByte); }
    void Code(LONG code) {
        for (std::size_t i = 0; i < kCodes.size(); ++i) {
            if (kCodes[i] == code) return Byte(static_cast<std::uint8_t>(kFirstCodeByte + i));
        }
        const auto value = static_cast<std::uint32_t>(code);
        Byte(kFirstRawByte);
        for (int shift = 24; shift >= 0; shift -= 8)
            Byte(static_cast<std::uint8_t>(value >> shift));
    }
    void Blob(const Bytes& blob) {
        if (blob.size() < 0xFF) {
            Byte(static_cast<std::uint8_t>(blob.size()));
        } else {
            Byte(0xFF);
            Byte(static_cast<std::uint8_t>(blob.size() - 0xFF));
        }
        bytes_.insert(bytes_.end(), blob.begin(), blob.end());
    }
    const Bytes& bytes() const { return bytes_; }

private:
    Bytes bytes_;
};

}  // namespace fuzz
