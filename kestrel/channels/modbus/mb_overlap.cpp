#include "kestrel/channels/modbus/mb_overlap.h"

#include <algorithm>
#include <tuple>

#include "kestrel/channels/modbus/mb_encoding.h"
#include "kestrel/tagdb/base_model.h"

namespace kestrel {

namespace {

constexpr uint32_t kSlots = 16;  // sixteenths of a register
constexpr uint32_t kAddresses = 0x10000;
constexpr uint16_t kMaxUnit = 255;

bool RegisterArea(uint16_t function) {
    return function == 3 || function == 4;
}

// Registers (or coils) a tag that is not a bit tag covers from its address.
uint32_t Width(const ModbusMapping& m) {
    return RegisterArea(m.function) ? static_cast<uint32_t>(RegisterWidth(m.format, m.bit_offset))
                                    : 1;
}

struct Placed {
    ModbusSpan span;
    const IBaseTag* tag;
};

bool SameArea(const ModbusSpan& a, const ModbusSpan& b) {
    return a.unit == b.unit && a.function == b.function;
}

}  // namespace

bool ModbusSpanOf(const ModbusMapping& m, ModbusSpan& span) {
    if (m.function < 1 || m.function > 4 || m.unit < 1 || m.unit > kMaxUnit) return false;
    span.unit = m.unit;
    span.function = m.function;
    const uint32_t address = m.address;
    if (RegisterArea(m.function) && m.format == kEncBit && m.bit_offset < kSlots) {
        span.first = address * kSlots + m.bit_offset;
        span.end = span.first + 1;
        return true;
    }
    span.first = address * kSlots;
    span.end = std::min(address + Width(m), kAddresses) * kSlots;
    return true;
}

std::unordered_set<const IBaseTag*> OverlappingTags(const std::vector<const IBaseTag*>& tags) {
    std::vector<Placed> placed;
    placed.reserve(tags.size());
    for (const IBaseTag* tag : tags) {
        Placed p{{}, tag};
        if (ModbusSpanOf(tag->modbus, p.span)) placed.push_back(p);
    }
    std::sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
        return std::tie(a.span.unit, a.span.function, a.span.first) <
               std::tie(b.span.unit, b.span.function, b.span.first);
    });
    // Runs of spans that each start before the furthest end so far: every span of a run of two
    // or more overlaps the span holding that end, and the run's first overlaps its second.
    std::unordered_set<const IBaseTag*> out;
    size_t run = 0;
    uint32_t furthest = 0;
    for (size_t i = 0; i < placed.size(); ++i) {
        const ModbusSpan& s = placed[i].span;
        if (i > 0 && SameArea(s, placed[run].span) && s.first < furthest) {
            if (i == run + 1) out.insert(placed[run].tag);
            out.insert(placed[i].tag);
            furthest = std::max(furthest, s.end);
            continue;
        }
        run = i;
        furthest = s.end;
    }
    return out;
}

size_t PlaceOnFreeAddresses(const std::vector<const IBaseTag*>& taken,
                            const std::vector<IBaseTag*>& fresh, uint16_t unit, uint16_t function) {
    const std::unordered_set<const IBaseTag*> skip(fresh.begin(), fresh.end());
    // Registers in use, whole: a register holding bit tags takes no other tag.
    std::vector<std::pair<uint32_t, uint32_t>> used;
    for (const IBaseTag* tag : taken) {
        ModbusSpan s;
        if (skip.count(tag) != 0 || !ModbusSpanOf(tag->modbus, s)) continue;
        if (s.unit != unit || s.function != function) continue;
        used.emplace_back(s.first / kSlots, (s.end + kSlots - 1) / kSlots);
    }
    std::sort(used.begin(), used.end());
    size_t placed = 0;
    size_t next = 0;  // the first range in use that ends after `cursor`
    uint32_t cursor = 0;
    for (IBaseTag* tag : fresh) {
        ModbusMapping m = tag->modbus;
        m.unit = unit;
        m.function = function;
        const uint32_t width = Width(m);
        while (next < used.size() && used[next].first < cursor + width) {
            cursor = std::max(cursor, used[next].second);
            ++next;
        }
        if (cursor + width > kAddresses) break;
        m.address = static_cast<uint16_t>(cursor);
        tag->modbus = m;
        cursor += width;
        ++placed;
    }
    return placed;
}

}  // namespace kestrel
