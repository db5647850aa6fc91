/* Heap allocation counts of the benchmark process (tssBenchAlloc.cpp). */
#ifndef INC_tssBenchAlloc_H
#define INC_tssBenchAlloc_H

/* Allocations made so far by the calling thread. */
unsigned long tssBenchThreadAllocs();

/* Allocations made so far by every thread of the process. */
unsigned long tssBenchProcessAllocs();

#endif /* INC_tssBenchAlloc_H */
