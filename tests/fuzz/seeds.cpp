// The seed corpus: for each target, the answers of a token that works, of one that refuses,
// and of a reader or pcscd that fails at a chosen call. Written with the same writer the
// fuzz input's reader is kept beside (input.h):
//   token_fuzz_replay --write-seeds tests/fuzz/corpus
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fake_pcsc.h"
#include "input.h"

namespace fuzz {
namespace {

using fake::Hex;

const Bytes kAtrT0 = Hex("3B 06 54 49 52 56 41 30");
// The last byte is the check byte the ATR carries when T=1 is offered: the XOR of every byte after
// the first, here 86 ^ 01 ^ 54 ... ^ 31 = EE. Changing a byte means computing it again. The T=0
// ATR has none.
const Bytes kAtrT1 = Hex("3B 86 01 54 49 52 56 41 31 EE");
const Bytes kOk = Hex("90 00");
const Bytes kChallenge = Hex("01 23 45 67 89 AB CD E7");
// Seven bytes; Build also sends serials of six and eight, one to each side of this length.
const Bytes kSerial = Hex("12 34 56 78 9A BC DE");

// Takes `a` by value and appends to that copy, so the shared constants can be passed without being
// changed.
Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The name becomes the file name in WriteSeeds, so it must be unique: a second seed of the same
// name would overwrite the first.
struct Seed {
    std::string name;
    InputWriter input;
};

// Collects the seeds in the order they are added. Add hands out a reference into the vector, which
// the next Add may invalidate by reallocating, so each seed must be finished before another is
// begun.
class Seeds {
public:
    // Every call up to and including the transaction succeeds; the card speaks `t0`.
    InputWriter& Add(const std::string& name, Target target, std::uint8_t options,
                     std::vector<std::uint8_t> arguments = {}, bool open = true) {
        seeds_.push_back({name, InputWriter(target, options)});
        InputWriter& w = seeds_.back().input;
        // Arguments go ahead of all answers, because the target reads its selector, reference or
        // lengths before it makes the first PC/SC call.
        for (std::uint8_t a : arguments) w.Byte(a);
        // Relies on the order of Target: the operations that RunOperation serves must stand before
        // SelectApplet. It reads two secrets for each of them, even when an option then leaves one
        // empty, so both blobs must be there or the later answers would shift.
        if (target < Target::SelectApplet) {
            w.Blob({});  // the usual current secret
            w.Blob({});  // and new one
        }
        // With `open` false the caller writes the answers itself, starting with
        // SCardEstablishContext's.
        if (open) Opening(w, options & option::kT0);
        return w;
    }

    // Answers carry no label; each is taken by the next call that asks. The order here must
    // therefore match the calls made while connecting, with a result first and its data right
    // after.
    static void Opening(InputWriter& w, bool t0) {
        w.Success();  // SCardEstablishContext
        w.Success();  // SCardConnect
        w.Success();  // SCardGetAttrib: the ATR
        w.Blob(t0 ? kAtrT0 : kAtrT1);
        w.Success();  // IFSC: not told
        w.Blob({});
        w.Success();  // IFSD: not told
        w.Blob({});
        w.Success();  // SCardBeginTransaction
    }

    // One SCardTransmit that succeeds: InputSource takes the result first, then the response with
    // its status word.
    static void Answer(InputWriter& w, const Bytes& response) {
        w.Success();
        w.Blob(response);
    }

    // Data as the protocol brings it: at once under T=1, by GET RESPONSE under T=0.
    static void DataAnswer(InputWriter& w, bool t0, const Bytes& data) {
        // Under T=0 the first answer is a bare 61xx, xx being the number of bytes waiting: the
        // seven-byte serial gives 61 07, and the GET RESPONSE then gets the data and 90 00.
        // CheckSession accepts a GET RESPONSE only after such a two-byte answer.
        if (t0) Answer(w, {0x61, static_cast<std::uint8_t>(data.size())});
        Answer(w, Cat(data, kOk));
    }

    const std::vector<Seed>& all() const { return seeds_; }

private:
    std::vector<Seed> seeds_;
};

// Each block writes one answer per command, in the order ExpectedSteps lists for the target. The
// protocol prefix keeps the names of the two rounds apart.
Seeds Build() {
    Seeds s;
    for (bool t0 : {false, true}) {
        const std::string p = t0 ? "t0-" : "t1-";
        const std::uint8_t o = t0 ? option::kT0 : 0;

        // The operations on a token that works.
        {
            auto& w = s.Add(p + "tries-user", Target::TriesLeft, o, {0});
            Seeds::Answer(w, kOk);
            // The low digit is the count, so the run must report 3 tries; 63 CA below gives 10.
            Seeds::Answer(w, Hex("63 C3"));
        }
        {
            // Any selector other than 0 asks for the admin key's reference.
            auto& w = s.Add(p + "tries-admin", Target::TriesLeft, o, {1});
            Seeds::Answer(w, kOk);
            Seeds::Answer(w, Hex("63 CA"));
        }
        {
            auto& w = s.Add(p + "serial", Target::SerialNumber, o);
            Seeds::Answer(w, kOk);
            Seeds::DataAnswer(w, t0, kSerial);
        }
        {
            auto& w = s.Add(p + "change-pin", Target::ChangeUserPin, o);
            // SELECT, VERIFY and CHANGE REFERENCE DATA, one answer each.
            for (int i = 0; i < 3; ++i) Seeds::Answer(w, kOk);
        }
        for (bool newPin : {true, false}) {
            auto& w = s.Add(p + (newPin ? "unblock-new-pin" : "unblock"), Target::UnblockUserPin,
                            o | (newPin ? 0 : option::kNewSecretEmpty));
            Seeds::Answer(w, kOk);
            Seeds::DataAnswer(w, t0, kChallenge);
            // EXTERNAL AUTHENTICATE, then RESET RETRY COUNTER; only with a new PIN does a CHANGE
            // REFERENCE DATA follow and need a fifth step.
            Seeds::Answer(w, kOk);
            Seeds::Answer(w, kOk);
            if (newPin) Seeds::Answer(w, kOk);
        }
        {
            auto& w = s.Add(p + "change-admin", Target::ChangeAdminPassword, o);
            Seeds::Answer(w, kOk);
            Seeds::DataAnswer(w, t0, kChallenge);
            Seeds::Answer(w, kOk);
            Seeds::Answer(w, kOk);
        }

        // A token that refuses.
        for (const char* sw : {"63 C2", "69 83", "6A 88"}) {
            std::string name = p + "change-pin-refused-" + sw;
            // The status word is written with a space for Hex; without it the name ends in, for
            // example, refused-63C2.
            std::erase(name, ' ');
            auto& w = s.Add(name, Target::ChangeUserPin, o);
            Seeds::Answer(w, kOk);
            // Answers the VERIFY, so CHANGE REFERENCE DATA must not be sent: CheckSteps rejects
            // any command after a failed one.
            Seeds::Answer(w, Hex(sw));
        }
        {
            auto& w = s.Add(p + "unblock-wrong-password", Target::UnblockUserPin, o);
            Seeds::Answer(w, kOk);
            Seeds::DataAnswer(w, t0, kChallenge);
            Seeds::Answer(w, Hex("63 C9"));
        }
        {
            auto& w = s.Add(p + "unblock-new-pin-refused", Target::UnblockUserPin, o);
            Seeds::Answer(w, kOk);
            Seeds::DataAnswer(w, t0, kChallenge);
            Seeds::Answer(w, kOk);
            Seeds::Answer(w, kOk);
            // Refuses only the last step, when the retry counter has already been reset.
            Seeds::Answer(w, Hex("6A 80"));
        }
        {
            auto& w = s.Add(p + "no-applet", Target::SerialNumber, o);
            Seeds::Answer(w, Hex("6A 82"));
        }
        {
            auto& w = s.Add(p + "tries-blocked", Target::TriesLeft, o, {0});
            Seeds::Answer(w, kOk);
            // Neither 9000 nor 63Cx, so the query may not end in Ok, and the count must come out
            // as 0.
            Seeds::Answer(w, Hex("69 83"));
        }
        for (const Bytes& serial : {Hex("12 34 56 78 9A BC"), Hex("12 34 56 78 9A BC DE F0")}) {
            auto& w = s.Add(p + "serial-" + std::to_string(serial.size()) + "-bytes",
                            Target::SerialNumber, o);
            Seeds::Answer(w, kOk);
            Seeds::DataAnswer(w, t0, serial);
        }

        // Answers that are no answers: none, one byte, more than the buffer holds.
        for (const Bytes& odd : {Bytes{}, Bytes{0x90}, Bytes(259, 0x90), Bytes(256, 0x11)}) {
            auto& w = s.Add(p + "serial-answer-of-" + std::to_string(odd.size()),
                            Target::SerialNumber, o);
            Seeds::Answer(w, kOk);
            // The 256 bytes get a status word and make 258, the longest answer InputSource lets
            // arrive; 259 is one too many and becomes SCARD_E_INSUFFICIENT_BUFFER. The name gives
            // the size without the added status word.
            Seeds::Answer(w, odd.size() == 256 ? Cat(odd, kOk) : odd);
        }
    }

    // A reader or pcscd that fails.
    {
        auto& w = s.Add("establish-no-service", Target::TriesLeft, 0, {0}, false);
        w.Code(SCARD_E_NO_SERVICE);
    }
    {
        auto& w = s.Add("connect-no-card", Target::SerialNumber, 0, {}, false);
        w.Success();
        w.Code(SCARD_E_NO_SMARTCARD);
    }
    {
        // The driver does not serve the ATR attribute: SCardStatus tells it.
        auto& w = s.Add("atr-from-status", Target::SerialNumber, 0, {}, false);
        w.Success();                          // SCardEstablishContext
        w.Success();                          // SCardConnect
        // A call that fails brings no data, so no blob follows its code.
        w.Code(SCARD_E_UNSUPPORTED_FEATURE);  // SCardGetAttrib: the ATR
        w.Success();                          // SCardStatus
        w.Blob(kAtrT1);
        w.Code(SCARD_E_UNSUPPORTED_FEATURE);  // IFSC
        w.Code(SCARD_E_UNSUPPORTED_FEATURE);  // IFSD
        w.Success();                          // SCardBeginTransaction
        Seeds::Answer(w, kOk);
        Seeds::DataAnswer(w, false, kSerial);
    }
    {
        auto& w = s.Add("atr-too-long", Target::SerialNumber, 0, {}, false);
        w.Success();
        w.Success();
        w.Success();
        // One byte more than the 33 an ATR can have.
        w.Blob(Bytes(34, 0x3B));
    }
    {
        // Another program reset the card: reconnect, begin again.
        auto& w = s.Add("reset-by-another", Target::ChangeUserPin, 0, {}, false);
        // Written out because Opening would let SCardBeginTransaction succeed.
        w.Success();
        w.Success();
        w.Success();
        w.Blob(kAtrT1);
        w.Success();
        w.Blob({});
        w.Success();
        w.Blob({});
        w.Code(SCARD_W_RESET_CARD);    // SCardBeginTransaction
        // The first reconnect finds no card and the second does, which leads the run through a
        // repeated attempt.
        w.Code(SCARD_E_NO_SMARTCARD);  // SCardReconnect
        w.Success();                   // SCardReconnect
        w.Success();                   // SCardBeginTransaction
        for (int i = 0; i < 3; ++i) Seeds::Answer(w, kOk);
    }
    {
        auto& w = s.Add("card-removed-mid-operation", Target::UnblockUserPin, 0);
        Seeds::Answer(w, kOk);
        Seeds::DataAnswer(w, false, kChallenge);
        // Meets the transmit of EXTERNAL AUTHENTICATE, after the challenge has been delivered.
        w.Code(SCARD_W_REMOVED_CARD);
    }
    {
        auto& w = s.Add("service-stopped-mid-operation", Target::TriesLeft, 0, {0});
        Seeds::Answer(w, kOk);
        w.Code(SCARD_E_SERVICE_STOPPED);
        // The closing calls fail as well, and still CheckSession wants nothing left open.
        w.Code(SCARD_E_SERVICE_STOPPED);  // SCardEndTransaction
        w.Code(SCARD_E_SERVICE_STOPPED);  // SCardDisconnect
        w.Code(SCARD_E_SERVICE_STOPPED);  // SCardReleaseContext
    }
    {
        auto& w = s.Add("code-as-64-bit-long", Target::SerialNumber, 0);
        w.Byte(kFirstRawByte | 1);  // 80100069, sign-extended
        // Most significant byte first; the code, SCARD_W_REMOVED_CARD, meets the SELECT.
        for (std::uint8_t b : {0x80, 0x10, 0x00, 0x69}) w.Byte(b);
    }

    // Each command on its own.
    for (bool t0 : {false, true}) {
        const std::string p = t0 ? "t0-" : "t1-";
        const std::uint8_t o = t0 ? option::kT0 : 0;
        Seeds::Answer(s.Add(p + "select", Target::SelectApplet, o), kOk);
        // Reference 1 and a length of 8; RunCommand makes up the credential's bytes itself.
        Seeds::Answer(s.Add(p + "verify-pin", Target::Verify, o, {1, 8}), Hex("63 C2"));
        {
            // Reference 3 goes by challenge and EXTERNAL AUTHENTICATE, and needs a length of at
            // least 16 to be sent at all.
            auto& w = s.Add(p + "verify-admin", Target::Verify, o, {3, 16});
            Seeds::DataAnswer(w, t0, kChallenge);
            Seeds::Answer(w, kOk);
        }
        Seeds::Answer(s.Add(p + "change-admin-key", Target::ChangeReferenceData, o, {3, 16}), kOk);
        Seeds::Answer(s.Add(p + "reset-counter", Target::ResetRetryCounter, o), kOk);
        Seeds::DataAnswer(s.Add(p + "get-serial", Target::GetSerialNumber, o), t0, kSerial);
        Seeds::Answer(s.Add(p + "get-tries", Target::GetTriesLeft, o, {3}), Hex("63 C5"));
        {
            // GET CHALLENGE by hand, with room for 8 bytes.
            auto& w = s.Add(p + "transmit", Target::Transmit, o,
                            {5, 0x00, 0x84, 0x00, 0x00, 0x08, 0x00, 0x08});
            Seeds::DataAnswer(w, t0, kChallenge);
        }
    }
    {
        auto& w = s.Add("list-readers", Target::ListReaders, 0, {}, false);
        w.Success();  // SCardEstablishContext
        w.Success();  // SCardListReaders
        // The length is given because the text holds NULs: 8 + 1 for the first name, 15 + 1 for
        // the second, and 1 to end the list make 26.
        const std::string names("Reader A\0Reader B (1234)\0\0", 26);
        w.Blob(Bytes(names.begin(), names.end()));
    }
    {
        auto& w = s.Add("list-readers-unterminated", Target::ListReaders, 0, {}, false);
        w.Success();
        w.Success();
        // No NUL ends the name or the list, so only the blob's length bounds it.
        w.Blob(Hex("41 42 43"));
    }
    return s;
}

}  // namespace
}  // namespace fuzz

// The result is the program's exit status. Files of the same name are replaced; others already in
// the folder stay.
int WriteSeeds(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    const fuzz::Seeds seeds = fuzz::Build();
    for (const fuzz::Seed& seed : seeds.all()) {
        std::ofstream out(folder / seed.name, std::ios::binary | std::ios::trunc);
        const fuzz::Bytes& bytes = seed.input.bytes();
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", (folder / seed.name).c_str());
            return 1;
        }
    }
    std::printf("%zu seeds written to %s\n", seeds.all().size(), folder.c_str());
    return 0;
}
