// What the kernel's two energy sources share (perf_source.h, powercap_source.h): the kernel has
// decoded the counters into joules, the packages and domains are found when the source is opened,
// and a source that cannot be used says why in one line that starts with its name.
#pragma once

#include <string>
#include <vector>

#include "energy_source.h"
#include "processor.h"

namespace wattrun {

class KernelSource : public EnergySource {
public:
    // Finds the counters and opens every one, before privilege is dropped. False when the source
    // cannot be used: failure() then says why and how to fix it.
    virtual bool open(const Processor& processor) = 0;
    [[nodiscard]] const std::string& failure() const { return failure_; }

    [[nodiscard]] const PresentDomains& domains() const override { return domains_; }
    [[nodiscard]] const std::vector<unsigned>& packages() const override { return packages_; }
    [[nodiscard]] double joules_per_unit(Domain) const override { return 1.0; }
    // "wattrun: perf: reading the energy-pkg event of CPU 0 failed: ..." or the zone's file.
    void report_read_failure() const override;

protected:
    // Gives the source up: `why` becomes the failure line, and nothing found so far is kept.
    bool fail(std::string why);
    // What a failed read could not read, and its errno, for report_read_failure().
    void note_read_failure(std::string what, int error);

    std::vector<unsigned> packages_;
    PresentDomains domains_{};

private:
    // The counters opened so far, closed when the source is given up.
    virtual void forget_counters() = 0;

    std::string failure_;
    std::string read_failure_;
    int read_errno_ = 0;
};

}  // namespace wattrun
