//! GET /account the way a small axum service would answer it: the Bearer token's RS256
//! signature checked on every request with `jsonwebtoken`, then the caller's live account read
//! with the official driver from the collection and in the stored form the customer service
//! uses. A yardstick for the benchmarks, not a part of the service.
//!
//! Settings are the service's environment variables of the same names: HTTP_HOST, HTTP_PORT
//! (0 picks a free port), MONGO_HOST, MONGO_PORT, MONGO_DB_NAME, JWT_PUBLIC_KEY, JWT_ISSUER,
//! JWT_AUDIENCE. Once serving it prints one JSON line with "msg":"waiting for a termination
//! signal" and the bound "http" address, as the service does; SIGTERM or SIGINT stops it.

use std::sync::Arc;
use std::time::Duration;

use axum::extract::State;
use axum::http::{header, HeaderMap, StatusCode};
use axum::response::{IntoResponse, Response};
use axum::routing::get;
use axum::Router;
use jsonwebtoken::{decode, Algorithm, DecodingKey, Validation};
use mongodb::bson::{doc, oid::ObjectId, DateTime};
use mongodb::options::{ClientOptions, FindOneOptions};
use mongodb::{Client, Collection};
use serde::{Deserialize, Serialize};
use serde_json::json;

#[derive(Deserialize)]
struct Claims {
    id: String,
}

#[derive(Deserialize, Serialize, Default)]
#[serde(default)]
struct Wallet {
    cash: i64,
    currency: String,
    spent: i64,
    #[serde(rename = "purchasesAmount")]
    purchases_amount: i64,
    money: i64,
    #[serde(rename = "lastPaymentId")]
    last_payment_id: String,
}

#[derive(Deserialize, Serialize, Default)]
#[serde(default)]
struct Name {
    #[serde(skip_serializing_if = "String::is_empty")]
    middlename: String,
    #[serde(skip_serializing_if = "String::is_empty")]
    firstname: String,
    #[serde(skip_serializing_if = "String::is_empty")]
    orgname: String,
    #[serde(skip_serializing_if = "String::is_empty")]
    secondname: String,
}

// The stored account; keys the answer does not show (the outbox, the credited payments) are
// left unread.
#[derive(Deserialize)]
struct StoredAccount {
    #[serde(rename = "_id")]
    id: ObjectId,
    #[serde(rename = "userId")]
    user_id: String,
    #[serde(default)]
    cart: Vec<String>,
    #[serde(default)]
    wallet: Wallet,
    #[serde(default)]
    name: Name,
    #[serde(default)]
    status: String,
    #[serde(rename = "isDeleted", default)]
    is_deleted: bool,
    #[serde(rename = "createdAt")]
    created_at: DateTime,
    #[serde(rename = "updatedAt")]
    updated_at: DateTime,
    #[serde(rename = "deletedAt", default)]
    deleted_at: Option<DateTime>,
}

#[derive(Serialize)]
struct AccountAnswer<'a> {
    id: String,
    #[serde(rename = "userId")]
    user_id: &'a str,
    cart: &'a [String],
    wallet: &'a Wallet,
    name: &'a Name,
    status: &'a str,
    #[serde(rename = "isDeleted")]
    is_deleted: bool,
    #[serde(rename = "createdAt")]
    created_at: String,
    #[serde(rename = "updatedAt")]
    updated_at: String,
    #[serde(rename = "deletedAt", skip_serializing_if = "Option::is_none")]
    deleted_at: Option<String>,
}

struct App {
    accounts: Collection<StoredAccount>,
    key: DecodingKey,
    validation: Validation,
}

fn setting(name: &str, default: &str) -> String {
    std::env::var(name).unwrap_or_else(|_| default.to_string())
}

fn rfc3339(t: DateTime) -> String {
    t.try_to_rfc3339_string().unwrap_or_default()
}

fn message(status: StatusCode, text: &str) -> Response {
    (status, axum::Json(json!({ "message": text }))).into_response()
}

async fn get_account(State(app): State<Arc<App>>, headers: HeaderMap) -> Response {
    let token = match headers
        .get(header::AUTHORIZATION)
        .and_then(|v| v.to_str().ok())
        .and_then(|v| v.strip_prefix("Bearer "))
    {
        Some(token) if !token.is_empty() => token,
        _ => return message(StatusCode::UNAUTHORIZED, "missing bearer token"),
    };
    let claims = match decode::<Claims>(token, &app.key, &app.validation) {
        Ok(data) => data.claims,
        Err(e) => return message(StatusCode::UNAUTHORIZED, &e.to_string()),
    };
    let options = FindOneOptions::builder()
        .sort(doc! { "createdAt": 1, "_id": 1 })
        .max_time(Duration::from_secs(20))
        .build();
    let found = app
        .accounts
        .find_one(doc! { "userId": &claims.id, "isDeleted": false })
        .with_options(options)
        .await;
    match found {
        Ok(Some(account)) => {
            let answer = AccountAnswer {
                id: account.id.to_hex(),
                user_id: &account.user_id,
                cart: &account.cart,
                wallet: &account.wallet,
                name: &account.name,
                status: &account.status,
                is_deleted: account.is_deleted,
                created_at: rfc3339(account.created_at),
                updated_at: rfc3339(account.updated_at),
                deleted_at: account.deleted_at.map(rfc3339),
            };
            (StatusCode::OK, axum::Json(answer)).into_response()
        }
        Ok(None) => message(StatusCode::NOT_FOUND, "no account"),
        Err(e) => message(StatusCode::INTERNAL_SERVER_ERROR, &e.to_string()),
    }
}

async fn stopped() {
    let mut term = tokio::signal::unix::signal(tokio::signal::unix::SignalKind::terminate())
        .expect("SIGTERM handler");
    tokio::select! {
        _ = term.recv() => {}
        _ = tokio::signal::ctrl_c() => {}
    }
}

#[tokio::main]
async fn main() -> Result<(), Box<dyn std::error::Error>> {
    let uri = format!(
        "mongodb://{}:{}/",
        setting("MONGO_HOST", "127.0.0.1"),
        setting("MONGO_PORT", "27017")
    );
    let mut options = ClientOptions::parse(&uri).await?;
    // The pool size libmongoc gives the customer service by default.
    options.max_pool_size = Some(100);
    options.server_selection_timeout = Some(Duration::from_secs(5));
    let client = Client::with_options(options)?;
    let accounts = client
        .database(&setting("MONGO_DB_NAME", "customer"))
        .collection::<StoredAccount>("accounts");

    // The service's check: RS256 by the configured key, "iss" and "aud" when configured,
    // "exp" and "nbf" when present, no leeway.
    let key = DecodingKey::from_rsa_pem(setting("JWT_PUBLIC_KEY", "").as_bytes())?;
    let mut validation = Validation::new(Algorithm::RS256);
    validation.leeway = 0;
    validation.validate_nbf = true;
    validation.required_spec_claims.clear();
    let issuer = setting("JWT_ISSUER", "");
    if !issuer.is_empty() {
        validation.set_issuer(&[issuer]);
    }
    let audience = setting("JWT_AUDIENCE", "");
    if audience.is_empty() {
        validation.validate_aud = false;
    } else {
        validation.set_audience(&[audience]);
    }

    let app = Arc::new(App { accounts, key, validation });
    let router = Router::new().route("/account", get(get_account)).with_state(app);
    let address = format!("{}:{}", setting("HTTP_HOST", "127.0.0.1"), setting("HTTP_PORT", "8080"));
    let listener = tokio::net::TcpListener::bind(&address).await?;
    let bound = listener.local_addr()?;
    println!(
        "{}",
        json!({"level": "info", "msg": "waiting for a termination signal", "http": bound.to_string(), "grpc": ""})
    );
    axum::serve(listener, router).with_graceful_shutdown(stopped()).await?;
    Ok(())
}
