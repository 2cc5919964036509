// The one description of the device-to-app schema (package treadmill_proto).
//
// The tables themselves live in schema.cpp; this header hands them out. The
// decoder, the JSON renderer and the debug text read nothing else.
#pragma once

#include <cstdint>

#include "core/schema/descriptor.h"
#include "core/schema/records.h"

namespace runbelt::schema {

// The enumerations, each a table of (protobuf name, CamelCase name) by value.
extern const EnumDesc kDeviceEvent;
extern const EnumDesc kFootStrike;
extern const EnumDesc kGaitPattern;
extern const EnumDesc kAbnormalGait;
extern const EnumDesc kOtaState;
extern const EnumDesc kConfigResult;
extern const EnumDesc kImuMode;
extern const EnumDesc kImuSampleRate;
extern const EnumDesc kSamplingRate;
extern const EnumDesc kTreadmillState;

// The table of record type R, for every record of records.h.
template <class R>
const MessageDesc& descriptor_of();

template <> const MessageDesc& descriptor_of<SensorApp>();
template <> const MessageDesc& descriptor_of<DeviceInfo>();
template <> const MessageDesc& descriptor_of<GaitAnalysisResult>();
template <> const MessageDesc& descriptor_of<DebugInfo>();
template <> const MessageDesc& descriptor_of<OtaConfigResp>();
template <> const MessageDesc& descriptor_of<OtaData>();
template <> const MessageDesc& descriptor_of<ImuData>();
template <> const MessageDesc& descriptor_of<ImuConfResp>();
template <> const MessageDesc& descriptor_of<ImuConfig>();
template <> const MessageDesc& descriptor_of<FlexData>();
template <> const MessageDesc& descriptor_of<FlexConfResp>();
template <> const MessageDesc& descriptor_of<FlexConfig>();
template <> const MessageDesc& descriptor_of<TreadmillData>();
template <> const MessageDesc& descriptor_of<AmpsData>();

}  // namespace runbelt::schema
