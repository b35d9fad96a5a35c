#pragma once
// A card media device as the platform layer hands it on: owned through this
// interface, built by the card plug-in.

class qvn_media_device_if {
public:
    virtual ~qvn_media_device_if() = default;
};
