package customer.devstack;

import de.bwaldvogel.mongo.MongoBackend;
import de.bwaldvogel.mongo.MongoServer;
import de.bwaldvogel.mongo.backend.h2.H2Backend;
import de.bwaldvogel.mongo.backend.memory.MemoryBackend;
import java.net.InetSocketAddress;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.concurrent.CountDownLatch;

/**
 * Runs a MongoDB wire-protocol server on loopback for local runs and tests.
 *
 * <p>Usage: {@code MongoServerMain HOST PORT BACKEND} where PORT 0 lets the kernel pick a free
 * port and BACKEND is {@code memory} or {@code h2:FILE}. Once the socket is bound it prints exactly
 * one line, {@code listening on HOST:PORT backend=BACKEND}, which start.sh waits for and reads the
 * port from. SIGTERM closes the backend cleanly, so an H2 file is flushed before exit.
 */
public final class MongoServerMain {
  private MongoServerMain() {}

  public static void main(String[] args) throws Exception {
    if (args.length != 3) {
      System.err.println("usage: MongoServerMain HOST PORT memory|h2:FILE");
      System.exit(2);
    }
    String host = args[0];
    int port;
    try {
      port = Integer.parseInt(args[1]);
    } catch (NumberFormatException e) {
      port = -1;
    }
    if (port < 0 || port > 65535) {
      System.err.println("invalid port: " + args[1]);
      System.exit(2);
    }
    String backendSpec = args[2];
    MongoBackend backend = openBackend(backendSpec);

    MongoServer server = new MongoServer(backend);
    CountDownLatch stopped = new CountDownLatch(1);
    Runtime.getRuntime()
        .addShutdownHook(
            new Thread(
                () -> {
                  // shutdownNow closes client connections and then the backend, which is what
                  // commits and closes an H2 store; a plain exit could lose the last writes.
                  server.shutdownNow();
                  stopped.countDown();
                },
                "mongo-shutdown"));

    try {
      server.bind(host, port);
    } catch (RuntimeException e) {
      System.err.println("cannot listen on " + host + ":" + port + ": " + e.getMessage());
      backend.close();
      System.exit(1);
    }
    InetSocketAddress bound = server.getLocalAddress();
    System.out.println(
        "listening on " + host + ":" + bound.getPort() + " backend=" + backendSpec);
    System.out.flush();
    stopped.await();
  }

  private static MongoBackend openBackend(String spec) throws Exception {
    if (spec.equals("memory")) {
      return new MemoryBackend();
    }
    if (spec.startsWith("h2:") && spec.length() > 3) {
      Path file = Path.of(spec.substring(3)).toAbsolutePath();
      Path dir = file.getParent();
      if (dir != null) {
        Files.createDirectories(dir);
      }
      return new H2Backend(file.toString());
    }
    System.err.println("unknown backend '" + spec + "': expected memory or h2:FILE");
    System.exit(2);
    return null;
  }
}
