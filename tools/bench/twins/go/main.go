// Command account-twin-go answers GET /account the way a small net/http service would: the
// Bearer token's RS256 signature checked on every request with golang-jwt, then the caller's
// live account read with the official driver from the collection and in the stored form the
// customer service uses. The driver's 1.x line: the 2.x line refuses servers older than
// MongoDB 4.4, and the wire-protocol test server announces 4.0. A yardstick for the benchmarks, not a part of the service.
//
// Settings are the service's environment variables of the same names: HTTP_HOST, HTTP_PORT
// (0 picks a free port), MONGO_HOST, MONGO_PORT, MONGO_DB_NAME, JWT_PUBLIC_KEY, JWT_ISSUER,
// JWT_AUDIENCE. Once serving it prints one JSON line with "msg":"waiting for a termination
// signal" and the bound "http" address, as the service does; SIGTERM or SIGINT stops it.
package main

import (
	"context"
	"encoding/json"
	"errors"
	"fmt"
	"log"
	"net"
	"net/http"
	"os"
	"os/signal"
	"strings"
	"syscall"
	"time"

	"github.com/golang-jwt/jwt/v5"
	"go.mongodb.org/mongo-driver/bson"
	"go.mongodb.org/mongo-driver/bson/primitive"
	"go.mongodb.org/mongo-driver/mongo"
	"go.mongodb.org/mongo-driver/mongo/options"
)

type wallet struct {
	Cash            int64  `bson:"cash" json:"cash"`
	Currency        string `bson:"currency" json:"currency"`
	Spent           int64  `bson:"spent" json:"spent"`
	PurchasesAmount int64  `bson:"purchasesAmount" json:"purchasesAmount"`
	Money           int64  `bson:"money" json:"money"`
	LastPaymentID   string `bson:"lastPaymentId" json:"lastPaymentId"`
}

type name struct {
	Middlename string `bson:"middlename" json:"middlename,omitempty"`
	FirstName  string `bson:"firstname" json:"firstname,omitempty"`
	Orgname    string `bson:"orgname" json:"orgname,omitempty"`
	Secondname string `bson:"secondname" json:"secondname,omitempty"`
}

// The stored account; keys the answer does not show (the outbox, the credited payments) are
// left unread.
type account struct {
	ID        primitive.ObjectID `bson:"_id" json:"id"`
	UserID    string             `bson:"userId" json:"userId"`
	Cart      []string           `bson:"cart" json:"cart"`
	Wallet    wallet             `bson:"wallet" json:"wallet"`
	Name      name               `bson:"name" json:"name"`
	Status    string             `bson:"status" json:"status"`
	IsDeleted bool               `bson:"isDeleted" json:"isDeleted"`
	CreatedAt time.Time          `bson:"createdAt" json:"createdAt"`
	UpdatedAt time.Time          `bson:"updatedAt" json:"updatedAt"`
	DeletedAt *time.Time         `bson:"deletedAt,omitempty" json:"deletedAt,omitempty"`
}

type claims struct {
	ID string `json:"id"`
	jwt.RegisteredClaims
}

type app struct {
	accounts *mongo.Collection
	key      any
	parser   *jwt.Parser
}

func setting(key, fallback string) string {
	if value, ok := os.LookupEnv(key); ok {
		return value
	}
	return fallback
}

func answer(w http.ResponseWriter, status int, body any) {
	w.Header().Set("Content-Type", "application/json")
	w.WriteHeader(status)
	_ = json.NewEncoder(w).Encode(body)
}

func message(w http.ResponseWriter, status int, text string) {
	answer(w, status, map[string]string{"message": text})
}

func (a *app) getAccount(w http.ResponseWriter, r *http.Request) {
	token, ok := strings.CutPrefix(r.Header.Get("Authorization"), "Bearer ")
	if !ok || token == "" {
		message(w, http.StatusUnauthorized, "missing bearer token")
		return
	}
	var c claims
	if _, err := a.parser.ParseWithClaims(token, &c, func(*jwt.Token) (any, error) { return a.key, nil }); err != nil {
		message(w, http.StatusUnauthorized, err.Error())
		return
	}
	ctx, cancel := context.WithTimeout(r.Context(), 20*time.Second)
	defer cancel()
	find := options.FindOne().SetSort(bson.D{{Key: "createdAt", Value: 1}, {Key: "_id", Value: 1}})
	var found account
	err := a.accounts.FindOne(ctx, bson.D{{Key: "userId", Value: c.ID}, {Key: "isDeleted", Value: false}}, find).Decode(&found)
	switch {
	case errors.Is(err, mongo.ErrNoDocuments):
		message(w, http.StatusNotFound, "no account")
	case err != nil:
		message(w, http.StatusInternalServerError, err.Error())
	default:
		if found.Cart == nil {
			found.Cart = []string{}
		}
		answer(w, http.StatusOK, &found)
	}
}

func main() {
	uri := fmt.Sprintf("mongodb://%s:%s/", setting("MONGO_HOST", "127.0.0.1"), setting("MONGO_PORT", "27017"))
	// The pool size libmongoc gives the customer service by default.
	client, err := mongo.Connect(context.Background(), options.Client().ApplyURI(uri).SetMaxPoolSize(100).
		SetServerSelectionTimeout(5*time.Second))
	if err != nil {
		log.Fatalf("connect: %v", err)
	}
	key, err := jwt.ParseRSAPublicKeyFromPEM([]byte(setting("JWT_PUBLIC_KEY", "")))
	if err != nil {
		log.Fatalf("JWT_PUBLIC_KEY: %v", err)
	}
	// The service's check: RS256 by the configured key, "iss" and "aud" when configured, "exp"
	// and "nbf" when present, no leeway.
	parserOptions := []jwt.ParserOption{jwt.WithValidMethods([]string{"RS256"})}
	if issuer := setting("JWT_ISSUER", ""); issuer != "" {
		parserOptions = append(parserOptions, jwt.WithIssuer(issuer))
	}
	if audience := setting("JWT_AUDIENCE", ""); audience != "" {
		parserOptions = append(parserOptions, jwt.WithAudience(audience))
	}
	a := &app{
		accounts: client.Database(setting("MONGO_DB_NAME", "customer")).Collection("accounts"),
		key:      key,
		parser:   jwt.NewParser(parserOptions...),
	}

	mux := http.NewServeMux()
	mux.HandleFunc("GET /account", a.getAccount)
	listener, err := net.Listen("tcp", net.JoinHostPort(setting("HTTP_HOST", "127.0.0.1"), setting("HTTP_PORT", "8080")))
	if err != nil {
		log.Fatalf("listen: %v", err)
	}
	server := &http.Server{Handler: mux, ReadHeaderTimeout: 10 * time.Second, IdleTimeout: 20 * time.Second}
	line, _ := json.Marshal(map[string]string{"level": "info", "msg": "waiting for a termination signal",
		"http": listener.Addr().String(), "grpc": ""})
	fmt.Println(string(line))

	stop := make(chan os.Signal, 1)
	signal.Notify(stop, syscall.SIGTERM, syscall.SIGINT)
	go func() {
		<-stop
		ctx, cancel := context.WithTimeout(context.Background(), 5*time.Second)
		defer cancel()
		_ = server.Shutdown(ctx)
	}()
	if err := server.Serve(listener); err != nil && !errors.Is(err, http.ErrServerClosed) {
		log.Fatalf("serve: %v", err)
	}
	_ = client.Disconnect(context.Background())
}
