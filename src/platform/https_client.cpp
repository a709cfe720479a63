#include "platform/https_client.h"

namespace https {

error::Result<Client> Client::build(Options options) {
    return Client(options);
}

}  // namespace https
