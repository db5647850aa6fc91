# Makefile at top of application tree
TOP = .
include $(TOP)/configure/CONFIG

DIRS += configure

# The in-tree asyn-compatible layer stands in for asyn only when
# configure/RELEASE(.local) names no ASYN.
ifeq ($(strip $(ASYN)),)
DIRS += asynCompatApp
endif

# Platform stand-ins, each only where configure/RELEASE(.local) names no
# library of the site in its place (configure/CONFIG_PLATFORM):
# event-receiver timing, performance measurement.
ifeq ($(TSS_EVR_STANDIN),YES)
DIRS += evrSimApp
endif
ifeq ($(TSS_PERF_STANDIN),YES)
DIRS += perfMeasureApp
endif

# The module itself (library ruvidarIraveDadori, its databases and tests).
DIRS += timeStampSourceLibApp

# What drives the stand-ins: the simulated camera, the simulated IOC and its
# boot directory, and the benchmarks (built, never timed by the tests; not in
# sanitizer builds: the benchmark counts allocations by replacing malloc, as
# the sanitizers do).
ifeq ($(TSS_STANDINS),YES)
DIRS += tssSimCameraApp
DIRS += tssSimIocApp
DIRS += iocBoot

# The fault campaign against the demo IOC's configuration (in-process; it
# needs the module, the stand-ins and their databases, not the IOC), in a
# directory of its own so that its tests run beside the end-to-end test.
DIRS += campaignApp

ifeq ($(SANITIZE),)
DIRS += bench
endif
endif

# Cleaning goes into every directory, whatever is configured now: one left
# out since the tree was built would keep its build products.
ifneq ($(TSS_CLEANING),)
DIRS := configure asynCompatApp evrSimApp perfMeasureApp timeStampSourceLibApp \
    tssSimCameraApp tssSimIocApp iocBoot campaignApp bench
endif

$(foreach dir, $(filter-out configure, $(DIRS)), \
    $(eval $(dir)_DEPEND_DIRS += configure))

ASYN_DIRS = $(filter asynCompatApp, $(DIRS))
STANDIN_LIB_DIRS = $(filter evrSimApp perfMeasureApp, $(DIRS))
tssSimCameraApp_DEPEND_DIRS += $(ASYN_DIRS) evrSimApp
timeStampSourceLibApp_DEPEND_DIRS += $(ASYN_DIRS) $(STANDIN_LIB_DIRS)
# The module's tests that drive the stand-ins use the simulated camera.
timeStampSourceLibApp_DEPEND_DIRS += $(filter tssSimCameraApp, $(DIRS))
tssSimIocApp_DEPEND_DIRS += timeStampSourceLibApp tssSimCameraApp
iocBoot_DEPEND_DIRS += tssSimIocApp
campaignApp_DEPEND_DIRS += timeStampSourceLibApp tssSimCameraApp
bench_DEPEND_DIRS += tssSimIocApp

include $(TOP)/configure/RULES_TOP
