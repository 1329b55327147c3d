/* getifaddrs for the IPv4 addresses through SIOCGIFCONF, taking the place of
 * musl's in a cross build's test programs. musl asks rtnetlink, and
 * qemu-user's translation of rtnetlink answers for a big-endian guest leaves
 * an attribute that musl's parser never steps past: the daemon would hang in
 * getifaddrs under emulation, never on a router. */
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

struct entry {
    struct ifaddrs ifa;
    struct sockaddr_in addr, mask;
    char name[IFNAMSIZ + 1];
};

int getifaddrs(struct ifaddrs **out)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    struct ifreq reqs[64];
    struct ifconf conf = {.ifc_len = sizeof reqs, .ifc_req = reqs};
    if (ioctl(fd, SIOCGIFCONF, &conf) != 0) {
        close(fd);
        return -1;
    }
    struct ifaddrs *head = NULL, **tail = &head;
    for (size_t i = 0; i < conf.ifc_len / sizeof reqs[0]; ++i) {
        struct entry *e = calloc(1, sizeof *e);
        if (!e)
            break;
        memcpy(e->name, reqs[i].ifr_name, IFNAMSIZ);
        memcpy(&e->addr, &reqs[i].ifr_addr, sizeof e->addr);
        struct ifreq q = reqs[i];
        if (ioctl(fd, SIOCGIFNETMASK, &q) == 0)
            memcpy(&e->mask, &q.ifr_netmask, sizeof e->mask);
        q = reqs[i];
        if (ioctl(fd, SIOCGIFFLAGS, &q) == 0)
            e->ifa.ifa_flags = (unsigned)q.ifr_flags;
        e->ifa.ifa_name = e->name;
        e->ifa.ifa_addr = (struct sockaddr *)&e->addr;
        e->ifa.ifa_netmask = (struct sockaddr *)&e->mask;
        *tail = &e->ifa;
        tail = &e->ifa.ifa_next;
    }
    close(fd);
    *out = head;
    return 0;
}

void freeifaddrs(struct ifaddrs *list)
{
    while (list) {
        struct ifaddrs *next = list->ifa_next;
        free(list); /* the entry starts with it */
        list = next;
    }
}
