package customer.devstack;

import java.util.Collection;
import java.util.Properties;
import java.util.concurrent.TimeUnit;
import org.apache.kafka.clients.admin.Admin;
import org.apache.kafka.clients.admin.AdminClientConfig;
import org.apache.kafka.clients.admin.ListTopicsOptions;
import org.apache.kafka.common.Node;

/**
 * Runs a single-node KRaft Kafka broker for local runs and tests.
 *
 * <p>Usage: {@code KafkaMain SERVER_PROPERTIES CLUSTER_ID BOOTSTRAP}. Formats the log directory
 * when it is not formatted yet, starts the broker and, in the same JVM, asks it for cluster
 * metadata until it answers; then prints exactly one line, {@code ready on BOOTSTRAP}. Doing the
 * format and the readiness probe here instead of in separate tool JVMs saves seconds at every
 * start. SIGTERM shuts the broker down through its own shutdown hook.
 */
public final class KafkaMain {
  private static final long kProbeIntervalMs = 100;

  private KafkaMain() {}

  public static void main(String[] args) {
    if (args.length != 3) {
      System.err.println("usage: KafkaMain SERVER_PROPERTIES CLUSTER_ID BOOTSTRAP");
      System.exit(2);
    }
    String properties = args[0];
    String clusterId = args[1];
    String bootstrap = args[2];

    int rc =
        kafka.tools.StorageTool.execute(
            new String[] {
              "format", "--ignore-formatted", "--cluster-id", clusterId, "--config", properties
            },
            System.out);
    if (rc != 0) {
      System.err.println("formatting the Kafka log directory failed (exit " + rc + ")");
      System.exit(1);
    }

    Thread probe = new Thread(() -> announceWhenReady(bootstrap), "devstack-ready-probe");
    probe.setDaemon(true);
    probe.start();

    kafka.Kafka.main(new String[] {properties});
  }

  // A metadata round trip through the client listener proves more than an open port: the
  // broker is registered, unfenced and serving requests.
  private static void announceWhenReady(String bootstrap) {
    Properties config = new Properties();
    config.put(AdminClientConfig.BOOTSTRAP_SERVERS_CONFIG, bootstrap);
    config.put(AdminClientConfig.CLIENT_ID_CONFIG, "devstack-ready-probe");
    config.put(AdminClientConfig.REQUEST_TIMEOUT_MS_CONFIG, 2000);
    config.put(AdminClientConfig.DEFAULT_API_TIMEOUT_MS_CONFIG, 2000);
    config.put(AdminClientConfig.RECONNECT_BACKOFF_MS_CONFIG, 50);
    config.put(AdminClientConfig.RECONNECT_BACKOFF_MAX_MS_CONFIG, 200);
    config.put(AdminClientConfig.RETRY_BACKOFF_MS_CONFIG, 50);
    config.put(AdminClientConfig.RETRY_BACKOFF_MAX_MS_CONFIG, 200);
    try (Admin admin = Admin.create(config)) {
      while (true) {
        try {
          Collection<Node> nodes = admin.describeCluster().nodes().get(3, TimeUnit.SECONDS);
          admin.listTopics(new ListTopicsOptions().listInternal(true))
              .names()
              .get(3, TimeUnit.SECONDS);
          if (!nodes.isEmpty()) {
            System.out.println("ready on " + bootstrap);
            System.out.flush();
            return;
          }
        } catch (InterruptedException e) {
          Thread.currentThread().interrupt();
          return;
        } catch (Exception e) {
          // Not up yet; the broker logs why if it never comes up.
        }
        Thread.sleep(kProbeIntervalMs);
      }
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
    } catch (RuntimeException e) {
      // Without the line start.sh times out and shows this next to the broker log.
      System.err.println("readiness probe failed: " + e);
    }
  }
}
