// The command line's two tables: every option, and every command with what it takes. The
// parser, the usage errors, the help and the dispatcher read them; nothing else says which
// option goes with which command. Not for use outside cli/.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>

#include "cli/parts.h"

namespace cli {

// Every option, in the help's order: OptionRows() has one row for each, in the same order.
enum class Opt : std::uint8_t {
    Reader,
    All,
    Stdin,
    Json,
    Csv,
    Trace,
    NewPin,
    Remote,
    Master,
    CurrentMaster,
    Serial,
    MasterCheck,
    CurrentMasterCheck,
    MasterUri,
    CurrentMasterUri,
    Pkcs11Module,
    ExpectKcv,
    Reason,
    Wait,
    Help,
    Version,
};

// Options given, or those another needs beside it.
class OptionSet {
public:
    constexpr OptionSet() = default;
    constexpr OptionSet(Opt option) : bits_(Bit(option)) {}  // implicit: a set of one
    constexpr OptionSet operator|(OptionSet other) const { return Bits(bits_ | other.bits_); }
    constexpr bool Has(Opt option) const { return (bits_ & Bit(option)) != 0; }
    constexpr bool HasAll(OptionSet other) const { return (bits_ & other.bits_) == other.bits_; }
    constexpr bool HasAny(OptionSet other) const { return (bits_ & other.bits_) != 0; }
    constexpr bool Empty() const { return bits_ == 0; }

private:
    static constexpr std::uint32_t Bit(Opt option) {
        return std::uint32_t{1} << static_cast<unsigned>(option);
    }
    static constexpr OptionSet Bits(std::uint32_t bits) {
        OptionSet set;
        set.bits_ = bits;
        return set;
    }
    std::uint32_t bits_ = 0;
};

constexpr OptionSet operator|(Opt a, Opt b) { return OptionSet(a) | b; }

struct OptionRow {
    Opt option;
    char shortName;           // 0: none
    const char* name;         // the long one, without its dashes
    const char* valueName;    // nullptr: a flag
    const char* description;  // the help's words for it
    // Said when it is given with a command that does not take it, or without the options that
    // command takes it with. nullptr: every command takes it, except those whose rows refuse
    // it in words of their own.
    const char* onlyWith;
};

std::span<const OptionRow> OptionRows();

// An option a command takes; `onlyWith` not empty: only when one of those is given as well.
struct Takes {
    Opt option;
    OptionSet onlyWith{};
};

// An option that every command takes but this one, refused with `message`.
struct Refuses {
    Opt option;
    const char* message;
};

// Once all of `when` are given, `option` must be given too; else `message`.
struct Needs {
    OptionSet when;
    Opt option;
    const char* message;
};

// Two options that exclude each other.
struct Excludes {
    Opt one;
    Opt other;
    const char* message;
};

// What may follow the command's name. Whatever else stands there may be a secret.
enum class Arguments {
    None,
    WhichSecret,    // tries: user or admin
    ChallengeCode,  // respond: the challenge code, its groups as read out, or none (asked for)
};

struct CommandRow {
    const char* name;
    Command command;
    int (*run)(const Options& options, Output& output);
    Arguments arguments = Arguments::None;
    // Its entry in the help: the name and what follows it, then what it does, in lines already
    // wrapped for the column beside.
    const char* synopsis = nullptr;  // nullptr: the name alone
    const char* summary = nullptr;
    // Besides the options every command takes. (The lists' arrays live as long as the table.)
    std::initializer_list<Takes> takes = {};
    std::initializer_list<Refuses> refuses = {};
    std::initializer_list<Needs> needs = {};
};

std::span<const CommandRow> CommandRows();
const CommandRow& RowOf(Command command);

// The options' rules among themselves, whatever the command.
std::span<const Excludes> Exclusions();
std::span<const Needs> OptionNeeds();

}  // namespace cli
