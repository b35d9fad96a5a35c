#pragma once
// Between a stream's public configuration records and its card media
// device: translate the records, create or keep the device for the
// stream's local interface addresses, and apply the IP configuration.
//
// Failures are thrown as qvn_exception; the caller's owning pointer is null
// after a failed buffer allocation or IP configuration.
//
// Thread model: the process-wide system object's creation is guarded; the
// device and the caller's pointers belong to one stream's configuring
// thread.

#include <cstdint>
#include <memory>

#include "streaming/core/api/qvn_api.h"
#include "streaming/zir/plugin/qvn_media_device.h"

class qvn_system_if;

void qvn_util_zir_tx_set_ip_conf(qvn_media_type_t media_type, std::uint32_t buffer_count,
                                 const qvn_dev_conf_t* dev_conf, const qvn_media_conf_t* media_conf,
                                 const qvn_ip_conf_v1_t* ip_conf, std::unique_ptr<qvn_media_device_if>& device,
                                 qvn_media_device_if_tx*& tx_device, qvn_media_buffer_map& buffers);

void qvn_util_zir_rx_set_ip_conf(qvn_media_type_t media_type, std::uint32_t buffer_count,
                                 const qvn_dev_conf_t* dev_conf, const qvn_media_conf_t* media_conf,
                                 const qvn_ip_conf_v1_t* ip_conf, std::unique_ptr<qvn_media_device_if>& device,
                                 qvn_media_device_if_rx*& rx_device);

// The device records the two functions build (exposed for their tests).
qvn_ip_config qvn_util_zir_ip_record(bool receive, qvn_media_type_t media_type, const qvn_dev_conf_t* dev_conf,
                                     const qvn_ip_conf_v1_t* ip_conf);
// Throws qvn_exception(QVN_ERR_NOT_SUPPORTED) for an unknown media type.
qvn_media_config qvn_util_zir_media_record(bool receive, qvn_media_type_t media_type, std::uint32_t buffer_count,
                                           const qvn_dev_conf_t* dev_conf, const qvn_media_conf_t* media_conf);
// The process-wide system object (created on first use).
std::shared_ptr<qvn_system_if> qvn_util_zir_system();
// True for a card device the library's close detached: it is dead for
// good, and its stream builds a new one from its configuration (the two
// functions above do so) before it uses the device again.
bool qvn_util_zir_device_detached(const qvn_media_device_if* device);
// Detached, or its card's driver host went away: either way it is rebuilt
// from the stream's configuration before the stream starts again.
bool qvn_util_zir_device_stale(qvn_media_device_if* device);
