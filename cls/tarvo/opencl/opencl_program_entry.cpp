/*
 * Serialises an OpenCL program binary together with the key it was built from, and checks such
 * bytes before the binary is handed back. EncodeProgramEntry and DecodeProgramEntry mirror each
 * other: both walk KEY_FIELDS in order, and both use ProgramBinaryChecksum, so a change to one
 * side needs the same change in the other. Decoding goes through Reader, which hands out pointers
 * into the caller's buffer, so that buffer must outlive the returned binary. ProgramEntryFileName
 * hashes the same fields to pick a name, but the decoder's comparison is what proves the key.
 */
#include "cls/tarvo/opencl/opencl_program_entry.h"

#include <cstring>

namespace tarvo {
namespace {

constexpr uint8_t MAGIC[8] = {'T', 'A', 'R', 'V', 'O', 'P', 'R', 'G'};
constexpr uint64_t FNV_OFFSET = 0xcbf29ce484222325ULL;
constexpr uint64_t FNV_PRIME = 0x100000001b3ULL;

// The table's order is the stored order and the hashing order. Moving, adding or dropping a member
// changes both the layout and the file names.
const std::string ProgramKey::* const KEY_FIELDS[] = {
    &ProgramKey::platformName, &ProgramKey::platformVersion, &ProgramKey::deviceName, &ProgramKey::deviceVersion,
    &ProgramKey::driverVersion, &ProgramKey::programName, &ProgramKey::programText, &ProgramKey::buildOptions,
};

// Takes the running hash as its start value, so several pieces can be chained; a size of zero
// returns the hash unchanged.
uint64_t Fnv1a(uint64_t hash, const void* data, size_t size)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) {
        hash = (hash ^ bytes[i]) * FNV_PRIME;
    }
    return hash;
}

// Reads the entry front to back; every take checks the bytes left first.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), left_(size) {}

    bool Take(size_t count, const uint8_t*& bytes)
    {
        // Comparing with the bytes left, before moving the pointer, keeps a huge stored length
        // from running past the buffer. A refused take leaves the reader where it was.
        if (count > left_) {
            return false;
        }
        bytes = data_;
        data_ += count;
        left_ -= count;
        return true;
    }
    bool TakeU32(uint32_t& value) { return TakeLittleEndian(4, value); }
    bool TakeU64(uint64_t& value) { return TakeLittleEndian(8, value); }
    size_t Left() const { return left_; }

private:
    template <typename T>
    bool TakeLittleEndian(size_t count, T& value)
    {
        const uint8_t* bytes = nullptr;
        if (!Take(count, bytes)) {
            return false;
        }
        value = 0;
        // Starts at the last byte, the most significant one: bytes 01 02 00 00 give 0, 0, 2, then
        // 0x0201, which is 513, whatever the host's byte order.
        for (size_t i = count; i > 0; --i) {
            value = static_cast<T>((value << 8) | bytes[i - 1]);
        }
        return true;
    }

    const uint8_t* data_;
    size_t left_;
};

void PutLittleEndian(std::vector<uint8_t>& out, uint64_t value, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

} // namespace

const char* ProgramEntryProblemText(ProgramEntryProblem problem)
{
    switch (problem) {
        case ProgramEntryProblem::NONE: return "it is valid";
        case ProgramEntryProblem::TRUNCATED: return "it is truncated";
        case ProgramEntryProblem::BAD_MAGIC: return "it is not a program cache entry";
        case ProgramEntryProblem::BAD_VERSION: return "it has another format version";
        case ProgramEntryProblem::KEY_MISMATCH:
            return "it was built for another platform, device, driver, program text or build options";
        case ProgramEntryProblem::BAD_LENGTH: return "its binary length does not match its size";
        case ProgramEntryProblem::BAD_CHECKSUM: return "its binary does not match its checksum";
    }
    // Reached only by a value outside the enumerators.
    return "it is unreadable";
}

uint64_t ProgramBinaryChecksum(const uint8_t* data, size_t size) noexcept
{
    return Fnv1a(FNV_OFFSET, data, size);
}

ProgramEntryProblem DecodeProgramEntry(const uint8_t* data, size_t size, const ProgramKey& key,
    const uint8_t*& binary, size_t& binaryLength) noexcept
{
    Reader reader(data, size);
    const uint8_t* magic = nullptr;
    if (!reader.Take(sizeof(MAGIC), magic)) {
        return ProgramEntryProblem::TRUNCATED;
    }
    if (std::memcmp(magic, MAGIC, sizeof(MAGIC)) != 0) {
        return ProgramEntryProblem::BAD_MAGIC;
    }
    uint32_t version = 0;
    if (!reader.TakeU32(version)) {
        return ProgramEntryProblem::TRUNCATED;
    }
    if (version != PROGRAM_ENTRY_VERSION) {
        return ProgramEntryProblem::BAD_VERSION;
    }
    // A mismatch is noted but not returned yet, because the remaining fields still have to be
    // read. An entry with a wrong key that also ends inside its header is therefore reported as
    // TRUNCATED.
    bool keyMatches = true;
    for (const auto field : KEY_FIELDS) {
        const std::string& want = key.*field;
        uint32_t length = 0;
        const uint8_t* bytes = nullptr;
        if (!reader.TakeU32(length) || !reader.Take(length, bytes)) {
            return ProgramEntryProblem::TRUNCATED;
        }
        // The lengths are compared first, so memcmp never reads past the end of the wanted string.
        keyMatches = keyMatches && length == want.size() && std::memcmp(bytes, want.data(), length) == 0;
    }
    uint64_t length = 0;
    uint64_t checksum = 0;
    if (!reader.TakeU64(length) || !reader.TakeU64(checksum)) {
        return ProgramEntryProblem::TRUNCATED;
    }
    if (!keyMatches) {
        return ProgramEntryProblem::KEY_MISMATCH;
    }
    if (length > reader.Left()) {
        return ProgramEntryProblem::TRUNCATED;
    }
    // Larger lengths have already returned, so this catches zero and trailing bytes. With 10 bytes
    // left, a length of 12 is TRUNCATED and 8 is BAD_LENGTH.
    if (length == 0 || length != reader.Left()) {
        return ProgramEntryProblem::BAD_LENGTH;
    }
    // The length now equals what is left, so it fits size_t and the take cannot fail.
    const uint8_t* bytes = nullptr;
    (void)reader.Take(static_cast<size_t>(length), bytes);
    if (ProgramBinaryChecksum(bytes, static_cast<size_t>(length)) != checksum) {
        return ProgramEntryProblem::BAD_CHECKSUM;
    }
    // The outputs are set only on success; on every problem the caller's variables keep their old
    // values.
    binary = bytes;
    binaryLength = static_cast<size_t>(length);
    return ProgramEntryProblem::NONE;
}

bool EncodeProgramEntry(const ProgramKey& key, const uint8_t* binary, size_t binaryLength,
    std::vector<uint8_t>& entry) noexcept
{
    // Magic, version, binary length and checksum: 28 bytes, or 60 with the length prefixes of
    // eight empty fields.
    size_t total = sizeof(MAGIC) + 4 + 8 + 8;
    for (const auto field : KEY_FIELDS) {
        const size_t length = (key.*field).size();
        // The stored prefix has 32 bits, and capping each field also keeps the running total from
        // overflowing.
        if (length > UINT32_MAX || length > PROGRAM_ENTRY_MAX_BYTES) {
            return false;
        }
        total += 4 + length;
    }
    // The binary is bounded before it is subtracted, otherwise the unsigned difference could wrap
    // and let an oversized entry through.
    if (binaryLength == 0 || binaryLength > PROGRAM_ENTRY_MAX_BYTES || total > PROGRAM_ENTRY_MAX_BYTES - binaryLength) {
        return false;
    }
    try {
        std::vector<uint8_t> out;
        out.reserve(total + binaryLength);
        out.insert(out.end(), MAGIC, MAGIC + sizeof(MAGIC));
        PutLittleEndian(out, PROGRAM_ENTRY_VERSION, 4);
        for (const auto field : KEY_FIELDS) {
            const std::string& value = key.*field;
            PutLittleEndian(out, value.size(), 4);
            out.insert(out.end(), value.begin(), value.end());
        }
        PutLittleEndian(out, binaryLength, 8);
        PutLittleEndian(out, ProgramBinaryChecksum(binary, binaryLength), 8);
        out.insert(out.end(), binary, binary + binaryLength);
        // Everything that can throw is done by now, which is why a failure leaves the caller's
        // vector alone.
        entry = std::move(out);
    } catch (...) {
        return false;
    }
    return true;
}

std::string ProgramEntryFileName(const ProgramKey& key)
{
    uint64_t hash = FNV_OFFSET;
    for (const auto field : KEY_FIELDS) {
        const std::string& value = key.*field;
        const uint64_t length = value.size();
        // Hashing each length before its bytes keeps field borders distinct: "ab", "c" and "a",
        // "bc" feed different input.
        hash = Fnv1a(hash, &length, sizeof(length));
        hash = Fnv1a(hash, value.data(), value.size());
    }
    static const char HEX[] = "0123456789abcdef";
    std::string name = key.programName + "-";
    // Goes from the top four bits down, giving 16 digits with leading zeros kept.
    for (int shift = 60; shift >= 0; shift -= 4) {
        name.push_back(HEX[(hash >> shift) & 0xF]);
    }
    return name + ".clbin";
}

} // namespace tarvo
