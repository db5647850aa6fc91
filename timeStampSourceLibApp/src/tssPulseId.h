/* Pulse IDs: the low 17 bits of an EPICS time stamp's nsec. Valid ones lie
 * below the wrap; all 17 bits set mark a time stamp invalid. */
#ifndef INC_tssPulseId_H
#define INC_tssPulseId_H

#ifdef __cplusplus

#include <cstdint>

namespace tss {

const std::uint32_t pulseIdMask = 0x1FFFF;
const int pulseIdWrap = 131040;
const int invalidPulseId = 0x1FFFF;

/* One pulse period of the accelerator's 360 Hz, in microseconds: the
 * default of the shell variable tssPulsePeriodUs. */
const double pulsePeriodUs = 2777.7777;
/* The periods the shell variable may set: a fiducial rate from 1 Hz to
 * 100 kHz. */
const double minPulsePeriodUs = 10.0;
const double maxPulsePeriodUs = 1e6;

inline bool usablePulsePeriod(double us)
{
    return us >= minPulsePeriodUs && us <= maxPulsePeriodUs;
}
const int pulsesPerSecond = 360;

inline int pulseIdOf(std::uint32_t nsec)
{
    return static_cast<int>(nsec & pulseIdMask);
}

inline bool validPulseId(int pulseId)
{
    return pulseId >= 0 && pulseId < pulseIdWrap;
}

/* How many pulses later is than earlier, forward across the wrap: 0 to
 * pulseIdWrap - 1 for valid pulse IDs. */
inline int pulsesAfter(int later, int earlier)
{
    return (later + pulseIdWrap - earlier) % pulseIdWrap;
}

/* The same, from -pulseIdWrap/2 to pulseIdWrap/2: negative when later is
 * in fact earlier. */
inline int pulsesBetween(int later, int earlier)
{
    int ahead = pulsesAfter(later, earlier);
    return ahead > pulseIdWrap / 2 ? ahead - pulseIdWrap : ahead;
}

} // namespace tss

#endif

#endif /* INC_tssPulseId_H */
