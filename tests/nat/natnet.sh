#!/bin/sh
# The networks of the NAT test, made of network namespaces (run as root):
#   PREFIXpub   the "public" network 203.0.113.0/24 on a bridge: hvnd and coturn at .1,
#               telephones on public addresses at .50 and .51
#   PREFIXrN    home router N: WAN 203.0.113.1N, LAN 10.N.0.1/24, NAT with nftables
#   PREFIXhN    home N behind it: 10.N.0.2/24
# A router sends what is for no network it knows to the public network, which does not forward.
# Router kinds: eim (masquerade: endpoint-independent mapping), sym (masquerade random,
# fully-random: a new port for every destination), noudp (masquerade, and no UDP out but to the
# directory server's port). Every router drops connections and datagrams that nobody inside
# asked for, as home routers do.
#   natnet.sh up PREFIX KIND1 KIND2 ...     natnet.sh down PREFIX N
set -e
cmd=$1
p=$2
shift 2
if [ "$cmd" = down ]; then
  n=$1
  for i in $(seq 1 "$n"); do
    ip netns del "${p}h$i" 2>/dev/null || true
    ip netns del "${p}r$i" 2>/dev/null || true
  done
  ip netns del "${p}pub" 2>/dev/null || true
  exit 0
fi
[ "$cmd" = up ] || { echo "usage: $0 up PREFIX KIND... | down PREFIX N" >&2; exit 2; }
ip netns add "${p}pub"
ip -n "${p}pub" link set lo up
ip -n "${p}pub" link add br0 type bridge
ip -n "${p}pub" addr add 203.0.113.1/24 dev br0
ip -n "${p}pub" addr add 203.0.113.50/24 dev br0
ip -n "${p}pub" addr add 203.0.113.51/24 dev br0
ip -n "${p}pub" link set br0 up
# As on the internet, addresses of no network here (a home's own 10.x) lead somewhere that
# drops them rather than to an error at once: coturn ends an allocation whose datagram to a
# peer fails with "network unreachable".
ip -n "${p}pub" neigh add 203.0.113.254 lladdr 02:00:00:00:00:fe dev br0 nud permanent
ip -n "${p}pub" route add default via 203.0.113.254
i=0
for kind in "$@"; do
  i=$((i + 1))
  r="${p}r$i"
  h="${p}h$i"
  ip netns add "$r"
  ip netns add "$h"
  ip -n "$r" link set lo up
  ip -n "$h" link set lo up
  ip link add "${p}w$i" netns "$r" type veth peer name "${p}u$i" netns "${p}pub"
  ip -n "${p}pub" link set "${p}u$i" master br0 up
  ip -n "$r" addr add "203.0.113.1$i/24" dev "${p}w$i"
  ip -n "$r" link set "${p}w$i" up
  ip -n "$r" route add default via 203.0.113.1
  ip link add "${p}l$i" netns "$r" type veth peer name "${p}e$i" netns "$h"
  ip -n "$r" addr add "10.$i.0.1/24" dev "${p}l$i"
  ip -n "$r" link set "${p}l$i" up
  ip -n "$h" addr add "10.$i.0.2/24" dev "${p}e$i"
  ip -n "$h" link set "${p}e$i" up
  ip -n "$h" route add default via "10.$i.0.1"
  ip netns exec "$r" sysctl -qw net.ipv4.ip_forward=1
  case "$kind" in
    sym) masq="masquerade random,fully-random" ;;
    *) masq="masquerade" ;;
  esac
  udp=""
  if [ "$kind" = noudp ]; then
    udp="iifname \"${p}l$i\" udp dport != 7770 drop"
  fi
  ip netns exec "$r" nft -f - <<NFT
table ip nat {
  chain outward { type nat hook postrouting priority 100; oifname "${p}w$i" $masq; }
}
table inet filter {
  chain from_home {
    type filter hook forward priority 0; policy accept;
    ct state established,related counter accept
    iifname "${p}w$i" counter drop
    $udp
  }
  chain to_router {
    type filter hook input priority 0; policy accept;
    iifname "${p}w$i" ct state established,related counter accept
    iifname "${p}w$i" counter drop
  }
}
NFT
done
