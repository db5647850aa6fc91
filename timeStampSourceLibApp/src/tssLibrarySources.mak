# The module's sources, for its library and for every build that compiles
# them itself (the fuzz targets, instrumented).
TSS_LIBRARY_SRCS += registerTimeStampSource.cpp
TSS_LIBRARY_SRCS += tssHistogram.cpp
TSS_LIBRARY_SRCS += tssMatcher.cpp
TSS_LIBRARY_SRCS += tssPipeline.cpp
TSS_LIBRARY_SRCS += tssPulsePeriod.cpp
TSS_LIBRARY_SRCS += tssReadoutGuard.cpp
TSS_LIBRARY_SRCS += tssSources.cpp
TSS_LIBRARY_SRCS += tssTriggerCounter.cpp
TSS_LIBRARY_SRCS += devTimeStampSource.cpp
TSS_LIBRARY_SRCS += aSubPulseId.cpp
