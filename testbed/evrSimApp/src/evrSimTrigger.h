/* Inside the simulated receiver: the erevent record's processing switches
 * the trigger output through this call. Not installed. */
#ifndef INC_evrSimTrigger_H
#define INC_evrSimTrigger_H

#ifdef __cplusplus
extern "C" {
#endif

/* Enables trigger output 0 when enabled is not 0, disables it otherwise. */
void evrSimSetTriggerOutput(int enabled);

/* The same for trigger output (0 to EVR_SIM_TRIGGER_OUTPUTS-1); others are
 * ignored. */
void evrSimSetTriggerOutputOf(int output, int enabled);

#ifdef __cplusplus
}
#endif

#endif /* INC_evrSimTrigger_H */
