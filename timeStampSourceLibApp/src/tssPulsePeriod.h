/* The pulse period of the timing system, an IOC shell variable (not
 * installed).
 *
 *   var tssPulsePeriodUs 1000      before iocInit
 *
 * Read at iocInit into every pipeline and every port's readout check (they
 * may be made before the shell sets it); default tss::pulsePeriodUs. */
#ifndef INC_tssPulsePeriod_H
#define INC_tssPulsePeriod_H

/* The period in use from iocInit on, in microseconds. A value the shell set
 * outside tss::usablePulsePeriod is refused with a message and replaced by
 * the default, so that it is said once. */
double tssPulsePeriodAtInit();

/* The shell's value as it stands: for what is made after iocInit. */
double tssPulsePeriodSet();

#endif /* INC_tssPulsePeriod_H */
