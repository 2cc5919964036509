// The schema description: every enumeration and message table, once.
//
// A new field is its member in records.h plus one row here. Leaf tables come
// first because a row of a parent points at its child's table.
#include "core/schema/schema.h"

namespace runbelt::schema {

// ---------------------------------------------------------------------------
// Enumerations: rows[v] is value v.

namespace {

// A row's position is its value, so HARDWARE_ERR is 1 and CALIBRATE_IMU_FAIL is 3. Inserting or
// reordering rows renumbers every later value.
constexpr EnumRow kDeviceEventRows[] = {
    {"EVENT_UNSPECIFIED", "EventUnspecified"},
    {"HARDWARE_ERR", "HardwareErr"},
    {"CALIBRATE_IMU_OK", "CalibrateImuOk"},
    {"CALIBRATE_IMU_FAIL", "CalibrateImuFail"},
};
// The CamelCase spelling is written per row, not derived. Here the FOOT_STRIKE_ prefix is dropped
// (Unspecified), while the rows above keep their full spelling, as in HardwareErr.
constexpr EnumRow kFootStrikeRows[] = {
    {"FOOT_STRIKE_UNSPECIFIED", "Unspecified"},
    {"LEFT_FOOT", "LeftFoot"},
    {"RIGHT_FOOT", "RightFoot"},
};
// WALK is 1 and RUN is 2; the gait result's pattern field reads through this table.
constexpr EnumRow kGaitPatternRows[] = {
    {"GAIT_PATTERN_UNSPECIFIED", "Unspecified"},
    {"WALK", "Walk"},
    {"RUN", "Run"},
};
// Four values, 0 to 3, read by the gait result's abnormal_gait field.
constexpr EnumRow kAbnormalGaitRows[] = {
    {"ABNORMAL_GAIT_UNSPECIFIED", "Unspecified"},
    {"NO_LOAD", "NoLoad"},
    {"HANDRAIL_SUPPORTED", "HandrailSupported"},
    {"UNILATERAL_DRAGGING", "UnilateralDragging"},
};
// Value 0 here is the named state NONE rather than an unspecified member, and ABORT is 5. The OTA
// response's state field reads through it.
constexpr EnumRow kOtaStateRows[] = {
    {"NONE", "None"},
    {"DOWNLOADING", "Downloading"},
    {"DOWNLOAD_FINISHED", "DownloadFinished"},
    {"REBOOTING", "Rebooting"},
    {"REBOOTED", "Rebooted"},
    {"ABORT", "Abort"},
};
// Value 0 is success. This one table serves the error fields of ImuConfResp, FlexData,
// FlexConfResp and AmpsData, so a change here changes all four.
constexpr EnumRow kConfigResultRows[] = {
    {"CONFIG_ERR_SUCCESS", "ConfigErrSuccess"},
    {"CONFIG_ERR_HARDWARE", "ConfigErrHardware"},
    {"CONFIG_ERR_PARAMETER", "ConfigErrParameter"},
    {"CONFIG_ERR_UNKNOWN", "ConfigErrUnknown"},
};
// NOT_SET is 0 and the values run to EULER at 4, one row per value even though the rows share a
// line.
constexpr EnumRow kImuModeRows[] = {
    {"NOT_SET", "NotSet"}, {"ACC", "Acc"}, {"GYRO", "Gyro"}, {"ACC_GYRO", "AccGyro"}, {"EULER", "Euler"},
};
// 90 Hz came later and took the next free number.
constexpr EnumRow kImuSampleRateRows[] = {
    {"IMU_SR_UNSPECIFIED", "ImuSrUnspecified"},
    {"IMU_SR_OFF", "ImuSrOff"},
    {"IMU_SR_25", "ImuSr25"},
    {"IMU_SR_50", "ImuSr50"},
    {"IMU_SR_100", "ImuSr100"},
    {"IMU_SR_90", "ImuSr90"},
    {"IMU_SR_200", "ImuSr200"},
    {"IMU_SR_400", "ImuSr400"},
};
// The CamelCase names keep the prefix where dropping it would leave a name
// that starts with a digit.
constexpr EnumRow kSamplingRateRows[] = {
    {"SAMPLING_RATE_NONE", "None"},
    {"SAMPLING_RATE_OFF", "Off"},
    {"SAMPLING_RATE_25", "SamplingRate25"},
    {"SAMPLING_RATE_50", "SamplingRate50"},
    {"SAMPLING_RATE_100", "SamplingRate100"},
    {"SAMPLING_RATE_200", "SamplingRate200"},
    {"SAMPLING_RATE_270", "SamplingRate270"},
};
// ST_INVALID is 0, ST_STOP 1, ST_RUN 2 and ST_DECAY 3; the treadmill record's st field reads
// through it.
constexpr EnumRow kTreadmillStateRows[] = {
    {"ST_INVALID", "StInvalid"},
    {"ST_STOP", "StStop"},
    {"ST_RUN", "StRun"},
    {"ST_DECAY", "StDecay"},
};

}  // namespace

// Each descriptor pairs the enumeration's name with its row array. constinit forces constant
// initialisation, so code in another translation unit can read these during its own static
// initialisation without seeing them unset.
constinit const EnumDesc kDeviceEvent{"DeviceEvent", kDeviceEventRows};
constinit const EnumDesc kFootStrike{"FootStrike", kFootStrikeRows};
constinit const EnumDesc kGaitPattern{"GaitPattern", kGaitPatternRows};
constinit const EnumDesc kAbnormalGait{"AbnormalGait", kAbnormalGaitRows};
constinit const EnumDesc kOtaState{"OtaState", kOtaStateRows};
constinit const EnumDesc kConfigResult{"ConfigResult", kConfigResultRows};
constinit const EnumDesc kImuMode{"ImuMode", kImuModeRows};
// Because numbering follows row order, IMU_SR_200 is 6 and IMU_SR_400 is 7 in this enumeration.
constinit const EnumDesc kImuSampleRate{"ImuSampleRate", kImuSampleRateRows};
constinit const EnumDesc kSamplingRate{"SamplingRate", kSamplingRateRows};
constinit const EnumDesc kTreadmillState{"TreadmillState", kTreadmillStateRows};

// ---------------------------------------------------------------------------
// Messages: one row per field, in field-number order.

namespace {

// A field row gives the record member, the field number, the protobuf name and its lowerCamel
// form. Plain field rows carry neither an enumeration nor a nested table.
constexpr FieldDesc kDeviceInfoFields[] = {
    field<&DeviceInfo::serial_number>(1, "serial_number", "serialNumber"),
    field<&DeviceInfo::firmware_revision>(2, "firmware_revision", "firmwareRevision"),
};
// message ties the row array to the record type. The result's desc member is what descriptor_of
// hands out below.
constexpr auto kDeviceInfoTable = message<DeviceInfo>("DeviceInfo", kDeviceInfoFields);

// Three integer-typed rows numbered 1 to 3. SensorApp does not point at this table; only
// GaitAnalysisResult's dbg_data row does.
constexpr FieldDesc kDebugInfoFields[] = {
    field<&DebugInfo::current_range>(1, "current_range", "currentRange"),
    field<&DebugInfo::acc_range>(2, "acc_range", "accRange"),
    field<&DebugInfo::gyro_range>(3, "gyro_range", "gyroRange"),
};
constexpr auto kDebugInfoTable = message<DebugInfo>("DebugInfo", kDebugInfoFields);

// Three kinds of row mix here. enum_field rows add the enumeration their value reads through, and
// message_field rows, like dbg_data, add the table of the nested record.
constexpr FieldDesc kGaitAnalysisResultFields[] = {
    field<&GaitAnalysisResult::msg_id>(1, "msg_id", "msgId"),
    field<&GaitAnalysisResult::timestamp>(2, "timestamp", "timestamp"),
    enum_field<&GaitAnalysisResult::foot>(3, "foot", "foot", kFootStrike),
    enum_field<&GaitAnalysisResult::pattern>(4, "pattern", "pattern", kGaitPattern),
    field<&GaitAnalysisResult::gait_duration>(5, "gait_duration", "gaitDuration"),
    field<&GaitAnalysisResult::sport_id>(6, "sport_id", "sportId"),
    message_field<&GaitAnalysisResult::dbg_data>(7, "dbg_data", "dbgData", kDebugInfoTable),
    field<&GaitAnalysisResult::sport_runtime>(8, "sport_runtime", "sportRuntime"),
    field<&GaitAnalysisResult::step_load>(9, "step_load", "stepLoad"),
    enum_field<&GaitAnalysisResult::abnormal_gait>(10, "abnormal_gait", "abnormalGait", kAbnormalGait),
};
constexpr auto kGaitAnalysisResultTable =
    message<GaitAnalysisResult>("GaitAnalysisResult", kGaitAnalysisResultFields);

// The state enumeration and an offset. OtaData below carries its own offset as field 1.
constexpr FieldDesc kOtaConfigRespFields[] = {
    enum_field<&OtaConfigResp::state>(1, "state", "state", kOtaState),
    field<&OtaConfigResp::offset>(2, "offset", "offset"),
};
constexpr auto kOtaConfigRespTable = message<OtaConfigResp>("OtaConfigResp", kOtaConfigRespFields);

// Three fields numbered 1 to 3 without gaps.
constexpr FieldDesc kOtaDataFields[] = {
    field<&OtaData::offset>(1, "offset", "offset"),
    field<&OtaData::data>(2, "data", "data"),
    field<&OtaData::finished>(3, "finished", "finished"),
};
constexpr auto kOtaDataTable = message<OtaData>("OtaData", kOtaDataFields);

// Numbers 2, 3, 5 and 8 have no row. A row's first argument, not its position, is the field
// number, so a new field keeps its own number and its row goes where that number sorts.
constexpr FieldDesc kImuDataFields[] = {
    field<&ImuData::seq_num>(1, "seq_num", "seqNum"),
    field<&ImuData::acc_raw_data>(4, "acc_raw_data", "accRawData"),
    field<&ImuData::gyro_raw_data>(6, "gyro_raw_data", "gyroRawData"),
    field<&ImuData::eular_raw_data>(7, "eular_raw_data", "eularRawData"),
    field<&ImuData::acc_correction_data>(9, "acc_correction_data", "accCorrectionData"),
    field<&ImuData::gyro_correction_data>(10, "gyro_correction_data", "gyroCorrectionData"),
};
constexpr auto kImuDataTable = message<ImuData>("ImuData", kImuDataFields);

// Both rows are enumerations: imu_mode reads through kImuMode and imu_sr through kImuSampleRate.
constexpr FieldDesc kImuConfigFields[] = {
    enum_field<&ImuConfig::imu_mode>(1, "imu_mode", "imuMode", kImuMode),
    enum_field<&ImuConfig::imu_sr>(2, "imu_sr", "imuSr", kImuSampleRate),
};
constexpr auto kImuConfigTable = message<ImuConfig>("ImuConfig", kImuConfigFields);

// Number 2 has no row. config nests the ImuConfig table defined just above.
constexpr FieldDesc kImuConfRespFields[] = {
    enum_field<&ImuConfResp::error>(1, "error", "error", kConfigResult),
    message_field<&ImuConfResp::config>(3, "config", "config", kImuConfigTable),
    field<&ImuConfResp::acc_coefficient>(4, "acc_coefficient", "accCoefficient"),
    field<&ImuConfResp::gyro_coefficient>(5, "gyro_coefficient", "gyroCoefficient"),
};
constexpr auto kImuConfRespTable = message<ImuConfResp>("ImuConfResp", kImuConfRespFields);

// FlexData and AmpsData share one layout: error at 1, seq_num at 2, nothing at 3 and the readings
// at 4.
constexpr FieldDesc kFlexDataFields[] = {
    enum_field<&FlexData::error>(1, "error", "error", kConfigResult),
    field<&FlexData::seq_num>(2, "seq_num", "seqNum"),
    field<&FlexData::channel_adc_value>(4, "channel_adc_value", "channelAdcValue"),
};
constexpr auto kFlexDataTable = message<FlexData>("FlexData", kFlexDataFields);

// sample_rate reads through kSamplingRate, not kImuSampleRate, and their numberings differ. 25 Hz
// is 2 in both, but 200 Hz is 5 here and 6 in kImuSampleRate.
constexpr FieldDesc kFlexConfigFields[] = {
    enum_field<&FlexConfig::sample_rate>(1, "sample_rate", "sampleRate", kSamplingRate),
};
constexpr auto kFlexConfigTable = message<FlexConfig>("FlexConfig", kFlexConfigFields);

constexpr FieldDesc kFlexConfRespFields[] = {
    enum_field<&FlexConfResp::error>(1, "error", "error", kConfigResult),
    message_field<&FlexConfResp::config>(2, "config", "config", kFlexConfigTable),
};
constexpr auto kFlexConfRespTable = message<FlexConfResp>("FlexConfResp", kFlexConfRespFields);

// st is the only enumeration row; msg_id sits at 1 as it does in SensorApp and GaitAnalysisResult.
constexpr FieldDesc kTreadmillDataFields[] = {
    field<&TreadmillData::msg_id>(1, "msg_id", "msgId"),
    enum_field<&TreadmillData::st>(2, "st", "st", kTreadmillState),
    field<&TreadmillData::target_speed>(3, "target_speed", "targetSpeed"),
    field<&TreadmillData::real_speed>(4, "real_speed", "realSpeed"),
    field<&TreadmillData::gradient>(5, "gradient", "gradient"),
};
constexpr auto kTreadmillDataTable = message<TreadmillData>("TreadmillData", kTreadmillDataFields);

// error reads through kConfigResult, as in the Flex records, and amps_value takes number 4.
constexpr FieldDesc kAmpsDataFields[] = {
    enum_field<&AmpsData::error>(1, "error", "error", kConfigResult),
    field<&AmpsData::seq_num>(2, "seq_num", "seqNum"),
    field<&AmpsData::amps_value>(4, "amps_value", "ampsValue"),
};
constexpr auto kAmpsDataTable = message<AmpsData>("AmpsData", kAmpsDataFields);

// The outermost record. Every row after msg_id and device_evt nests a table defined above, and the
// numbers jump from 6 to 10 and from 11 to 22.
constexpr FieldDesc kSensorAppFields[] = {
    field<&SensorApp::msg_id>(1, "msg_id", "msgId"),
    message_field<&SensorApp::device_info>(2, "device_info", "deviceInfo", kDeviceInfoTable),
    enum_field<&SensorApp::device_evt>(3, "device_evt", "deviceEvt", kDeviceEvent),
    message_field<&SensorApp::ga_result>(4, "ga_result", "gaResult", kGaitAnalysisResultTable),
    message_field<&SensorApp::ota_resp>(5, "ota_resp", "otaResp", kOtaConfigRespTable),
    message_field<&SensorApp::ota_data>(6, "ota_data", "otaData", kOtaDataTable),
    message_field<&SensorApp::imu_data>(10, "imu_data", "imuData", kImuDataTable),
    message_field<&SensorApp::imu_resp>(11, "imu_resp", "imuResp", kImuConfRespTable),
    message_field<&SensorApp::flex_data>(22, "flex_data", "flexData", kFlexDataTable),
    message_field<&SensorApp::flex_resp>(23, "flex_resp", "flexResp", kFlexConfRespTable),
    message_field<&SensorApp::tm_data>(24, "tm_data", "tmData", kTreadmillDataTable),
    message_field<&SensorApp::amps_data>(25, "amps_data", "ampsData", kAmpsDataTable),
};
// DebugInfo, ImuConfig and FlexConfig are reachable from this table only through their parent
// records.
constexpr auto kSensorAppTable = message<SensorApp>("SensorApp", kSensorAppFields);

}  // namespace

// Explicit specialisations of the template declared in schema.h, one per record. The tables sit in
// an unnamed namespace, so these are the only route to them from other files, and a new record
// needs a line here as well as its table.
template <> const MessageDesc& descriptor_of<SensorApp>() { return kSensorAppTable.desc; }
template <> const MessageDesc& descriptor_of<DeviceInfo>() { return kDeviceInfoTable.desc; }
template <> const MessageDesc& descriptor_of<GaitAnalysisResult>() { return kGaitAnalysisResultTable.desc; }
template <> const MessageDesc& descriptor_of<DebugInfo>() { return kDebugInfoTable.desc; }
template <> const MessageDesc& descriptor_of<OtaConfigResp>() { return kOtaConfigRespTable.desc; }
template <> const MessageDesc& descriptor_of<OtaData>() { return kOtaDataTable.desc; }
template <> const MessageDesc& descriptor_of<ImuData>() { return kImuDataTable.desc; }
template <> const MessageDesc& descriptor_of<ImuConfResp>() { return kImuConfRespTable.desc; }
template <> const MessageDesc& descriptor_of<ImuConfig>() { return kImuConfigTable.desc; }
template <> const MessageDesc& descriptor_of<FlexData>() { return kFlexDataTable.desc; }
template <> const MessageDesc& descriptor_of<FlexConfResp>() { return kFlexConfRespTable.desc; }
template <> const MessageDesc& descriptor_of<FlexConfig>() { return kFlexConfigTable.desc; }
template <> const MessageDesc& descriptor_of<TreadmillData>() { return kTreadmillDataTable.desc; }
template <> const MessageDesc& descriptor_of<AmpsData>() { return kAmpsDataTable.desc; }

}  // namespace runbelt::schema
