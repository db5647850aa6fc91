/* Inside the simulated receiver: the erevent record's processing switches
 * the trigger output through this call. Not installed. */
#ifndef INC_evrSimTrigger_H
#define INC_evrSimTrigger_H

#ifdef __cplusplus
extern "C" {
#endif

/* Enables the trigger output when enabled is not 0, disables it otherwise. */
void evrSimSetTriggerOutput(int enabled);

#ifdef __cplusplus
}
#endif

#endif /* INC_evrSimTrigger_H */
