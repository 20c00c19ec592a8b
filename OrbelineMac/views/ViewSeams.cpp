#include "views/ViewSeams.h"

namespace ob {

PrewarmSeam& PrewarmSeam::shared() {
    static PrewarmSeam seam;
    return seam;
}

PreviewSeam& PreviewSeam::shared() {
    static PreviewSeam seam;
    return seam;
}

}  // namespace ob
