#pragma once
// How a new value reaches a run tag and its consumers. Main thread only.
#include <cstdint>
#include <string_view>

#include "kestrel/tagdb/run_model.h"

namespace kestrel {

// Quality class from bits 7..6 of an OPC quality word: GOOD -> 0, BAD -> 1, otherwise 2.
inline uint8_t QualityClassOf(uint16_t quality) {
    switch ((quality >> 6) & 3) {
        case 3:
            return kQualityGood;
        case 0:
            return kQualityBad;
        default:
            return kQualityUncertain;
    }
}

// Stores a value received from the OPC link: counts it, keeps kind and number (or text for
// kind 3), turns the UTC file time into the tag's time stamp (the UTC calendar shown on the
// local clock, shifted by the device's time bias), keeps the quality word and its class, then
// calls NotifyChanged. No allocation for numeric kinds.
void ApplyUpdate(CDbTag& tag, uint8_t kind, ValueNumber number, std::string_view text,
                 uint16_t quality, uint64_t file_time);

// Hands the tag's value to its consumers: a copy into the change pool of the bound HTTP and
// OPC UA channels,
// then (unless the group takes good values only and this one is not good) every remote
// monitor subscription.
void NotifyChanged(CDbTag& tag);
// Main thread: sets the tag's quality class, keeping its device's count of bad-quality tags.
void SetQualityClass(CDbTag& tag, uint8_t quality);

}  // namespace kestrel
